// platform/HostSupport.hpp - private to platform/: what the services share on every
// host, and the narrow ways a service reaches the ones it stands on. Never included
// outside platform/; the public headers show nothing of it. Host-only helpers live
// beside each host's half (platform/posix/PosixSupport.hpp).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/CountedString.hpp"
#include "platform/DosErrors.hpp"

// ---- shared host-neutral helpers -----------------------------------------------------

// True only in the test build; scripted failures read through TakeScripted fold away
// in the released one.
#ifdef VURN_TEST_HOOKS
constexpr bool HostTestHooks = true;
#else
constexpr bool HostTestHooks = false;
#endif

// A scripted failure (a DOS code or a host error) answers once: its code, then nothing
// more. Always 0 without hooks.
template <class Code> inline Code TakeScripted(Code& code) {
    if (!HostTestHooks || code == 0) return 0;
    Code c = code;
    code = 0;
    return c;
}

constexpr std::size_t HostPathMax = 4096;

// What the host opened (a descriptor, a Windows handle), carried opaquely between the
// neutral services and the host's half: wide enough for either.
using HostHandle = std::intptr_t;
constexpr HostHandle HostNoHandle = -1;

// ---- the process (DosProcess.cpp) ----------------------------------------------------

// The arguments as the process was given them: the command tail comes from them.
extern int ArgCount;
extern const char* const* ArgValues;

void SetSignalRules();
bool BreakBeingTaken();                    // the handler of a taken break is running

// What the services above add to a taken break and to the end of the process. Each
// sets its own step when it comes into use, so the break service needs none of them.
struct ProcessSteps {
    void (*DropTypedAhead)();                          // keyboard: the rest of a typed line
    void (*ShowBreak)(const char* text, std::uint32_t n);  // screen: the "^C" echo
    void (*DiscardNewFile)();                          // rewrite: an uncommitted new file
    void (*FinishScreen)();                            // screen: pending output sent
    void (*RestoreTerminal)();                         // keyboard: settings as they were
    void (*SettingsBack)();                            // the same, safe in a signal handler
};
extern ProcessSteps HostSteps;

// ---- the screen, for the keyboard (CrtScreen.cpp) ------------------------------------

struct ScreenState {
    int Fd;
    bool Terminal;
    bool Addressable;                      // a terminal that places text: TERM names one
    std::uint32_t Width, Height;
};
const ScreenState& ChooseScreen();         // the screen, chosen on first use
// The question for the cursor's row, asked once by the screen when a row is first
// needed (something is to be drawn at a position), on a terminal that places text.
void SetRowAsker(void (*ask)());
void SendToScreen(const char* p, std::uint32_t n);
void ShowPendingScreen();                  // direct-write cells and built output sent
void FinishScreen();                       // at the end: also a cut UTF-8 start shown
void MarkCursorQuery();                    // the cursor is asked for now
// The cursor answer, row and column from 1, for where the cursor stood when it was
// asked; what the program wrote since moves it on.
void PlaceCursor(std::uint32_t row, std::uint32_t col);
// The echo of a typed line moved the cursor: its text, then (lineEnd) CR and LF.
void TrackEcho(const char* p, std::uint32_t n, bool echoControls, bool lineEnd);

// ---- handles on terminals (CrtScreen.cpp, CrtKeyboard.cpp) ---------------------------

// Text for a terminal other than the screen: shown as on the screen, with no cursor
// tracked there; 0 or a DOS code. The finish shows a cut UTF-8 start kept for fd.
std::uint16_t WriteOtherTerminal(HostHandle fd, const char* p, std::uint32_t n);
void FinishOtherTerminal(HostHandle fd);
// A terminal other than the keyboard read like DOS console input; 0 or a DOS code.
std::uint16_t ReadTerminal(HostHandle fd, char* buf, std::uint16_t n, std::uint16_t& got);

#ifdef VURN_TEST_HOOKS
void ResetProcess();
void ResetHandles();
void ResetScreen();
#endif
