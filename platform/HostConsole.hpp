// platform/HostConsole.hpp - private to platform/: the console unit's screen and
// keyboard (CrtScreen, CrtKeyboard) over their host half (platform/<host>/HostConsole.cpp),
// and the console's reading and showing of a handle on a terminal, for the files.
// Never included outside platform/.
#pragma once
#include <cstdint>
#include "platform/HostSupport.hpp"

// ---- the screen as the host has it --------------------------------------------------

struct ScreenState {
    HostHandle Handle;
    bool Terminal;            // text is shown (controls act, bytes as glyphs), not sent as bytes
    bool Addressable;         // it places text: the row is asked for, direct writes are drawn
    bool Utf8;                // it takes UTF-8: valid sequences pass; else each byte is a glyph
    bool Onlcr;               // a line feed also returns the carriage
    bool CursorFromHost;      // the host reads the cursor back: asked again once text moved it
    std::uint32_t Width, Height;
};

// The screen chosen (the handle, what it is, its size; 80 by 25 when unknown).
void HostChooseScreen(ScreenState& screen);
// The glyphs of the host's own code page put over the code page 437 ones given, where
// the host has one.
void HostScreenGlyphs(std::uint16_t (&glyphs)[256]);
// All of p to h: text built for a terminal (UTF-8), or bytes as they are. 0 or a DOS
// code. While a break is under way, a terminal that cannot take the text at once is
// given up.
std::uint16_t HostSend(HostHandle h, const char* p, std::uint32_t n, bool text);
// A backspace just after a glyph in the last column: the cursor to column col (from
// 1) of that glyph's row.
void HostBackToColumn(std::uint32_t col);
// Cells sent where they stand on the screen, rows and columns from 1; the text cursor
// on cursorRow stays where it is.
void HostCellsBegin(std::uint32_t cursorRow, std::uint32_t width);
void HostDrawCell(std::uint32_t row, std::uint32_t col, std::uint8_t ch);
void HostCellsEnd();
// The cursor's row, asked for once something is first drawn at a position: answered
// through MarkCursorQuery and PlaceCursor, at once or later.
void HostAskRow();
// The terminal showed a break key typed there itself.
bool HostBreakKeyEchoed();

// ---- the screen, for its host half and the keyboard (CrtScreen.cpp) -----------------

void ChooseScreen();                       // on first use
void EmitText(const char* p, std::uint32_t n);   // to the output being built, never cut
void EmitGlyph(std::uint8_t b);            // a byte's glyph (printable ASCII itself)
std::uint16_t GlyphOf(std::uint8_t b);     // the same as a code point
void FlushText();                          // the output built so far sent
void SendToScreen(const char* p, std::uint32_t n);   // at once, as text
void ShowPendingScreen();                  // direct-write cells and built output sent
void MarkCursorQuery();                    // the cursor is asked for now
// The cursor answer, row and column from 1, for where the cursor stood when it was
// asked; what the program wrote since moves it on.
void PlaceCursor(std::uint32_t row, std::uint32_t col);
// The echo of a typed line moved the cursor: its text, then (lineEnd) CR and LF.
void TrackEcho(const char* p, std::uint32_t n, bool echoControls, bool lineEnd);

// ---- the keyboard as the host has it ------------------------------------------------

// The keyboard's handle, and whether it is a terminal.
HostHandle HostKeyboard(bool& terminal);
void HostStartKeyboard();                  // the terminal's settings kept for the restore
// One line of the terminal's own line editing into buf: its bytes, with '\n' last when
// Enter ended it (nothing at all for the end-of-file key). Line false: h is read as
// bytes instead. Echoed: the terminal echoed it on the screen (controls as ^X when
// EchoControls). 0 or a DOS code.
struct LineRead {
    std::uint32_t Len;
    bool Line, Echoed, EchoControls;
};
std::uint16_t HostReadLine(HostHandle h, char* buf, std::uint32_t room, LineRead& read);
// A read of a keyboard that is no terminal, with the break rules; 0 or a DOS code.
std::uint16_t HostReadBytes(HostHandle h, char* buf, std::uint16_t n, std::uint16_t& got);
void HostDropTypedAhead();                 // keys typed ahead at the terminal dropped
void HostRestoreTerminal();                // an answer still due taken; settings back

// ---- handles on terminals, for the files (CrtScreen.cpp, CrtKeyboard.cpp) -----------

// Text for a terminal other than the screen: shown as on the screen, with no cursor
// tracked there; 0 or a DOS code. The finish shows a cut UTF-8 start kept for h.
std::uint16_t WriteOtherTerminal(HostHandle h, const char* p, std::uint32_t n);
void FinishOtherTerminal(HostHandle h);
// A terminal other than the keyboard read like DOS console input; 0 or a DOS code.
std::uint16_t ReadTerminal(HostHandle h, char* buf, std::uint16_t n, std::uint16_t& got);

#ifdef VURN_TEST_HOOKS
void ResetScreen();
void HostResetConsole();
#endif
