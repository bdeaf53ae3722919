// platform/CrtDevices.hpp - private to platform/: what the console unit's screen, its
// keyboard and the file services tell each other (CrtScreen.cpp, CrtKeyboard.cpp,
// DosFiles.cpp). No host half needs it. Never included outside platform/.
#pragma once
#include <cstdint>

#include "platform/HostSupport.hpp"

// ---- the screen, for the keyboard (CrtScreen.cpp) -----------------------------------

void ChooseScreen();                       // on first use
void ShowPendingScreen();                  // direct-write cells and built output sent
// The echo of a typed line moved the cursor: its text, then (lineEnd) CR and LF.
void TrackEcho(const char* p, std::uint32_t n, bool echoControls, bool lineEnd);
// The cursor answer that came since (HostTakeAnswer), placed for where the cursor
// stood when it was asked; what the program wrote since moves it on.
void TakeLateAnswer();

// ---- handles on terminals, for the files (CrtScreen.cpp, CrtKeyboard.cpp) -----------

// Text for a terminal other than the screen: shown as on the screen, with no cursor
// tracked there; 0 or a DOS code. The finish shows a cut UTF-8 start kept for h.
std::uint16_t WriteOtherTerminal(HostHandle h, const char* p, std::uint32_t n);
void FinishOtherTerminal(HostHandle h);
// A terminal other than the keyboard read like DOS console input; 0 or a DOS code.
std::uint16_t ReadTerminal(HostHandle h, char* buf, std::uint16_t n, std::uint16_t& got);

