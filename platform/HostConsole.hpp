// platform/HostConsole.hpp - private to platform/: the console unit's screen and
// keyboard (CrtScreen, CrtKeyboard) over their host half (platform/<host>/HostConsole.cpp).
// What the screen, the keyboard and the files tell each other is in CrtDevices.hpp.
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
    // Cells and cursor moves go to the screen apart from the text (through the console's
    // own calls), so the text built so far is sent before them.
    bool DrawsApart;
    std::uint32_t Width, Height;
};

// The screen chosen (the handle, what it is, its size; 80 by 25 when unknown).
void HostChooseScreen(ScreenState& screen);
// The glyphs of the host's own code page put over the code page 437 ones given, where
// the host has one.
void HostScreenGlyphs(std::uint16_t (&glyphs)[256]);
// p to h: text built for a terminal (UTF-8), or bytes as they are, sent telling how
// much went out. noWait (a break is under way): a terminal that cannot take the text at
// once is given up. Done with 0 or a DOS code; cut short by a signal or a noted break,
// with what was sent: the caller sends the rest, looking again at whether to wait.
HostStatus HostSend(HostHandle h, const char* p, std::uint32_t n, bool text, bool noWait, std::uint32_t& sent);
// The moves around direct-write cells and a backspace: a host that places text by
// bytes in the text stream (a terminal's escape sequences) gives them in out, at most
// HostMoveMax, and how many; one that draws apart (DrawsApart) draws itself and gives 0.
constexpr std::uint32_t HostMoveMax = 48;
// A backspace just after a glyph in the last column: the cursor to column col (from
// 1) of that glyph's row.
std::uint32_t HostBackToColumn(std::uint32_t col, char* out);
// Cells sent where they stand on the screen, rows and columns from 1; the text cursor
// on cursorRow stays where it is. The caller emits a cell's glyph after its move where
// the host draws in the stream.
std::uint32_t HostCellsBegin(std::uint32_t cursorRow, std::uint32_t width, char* out);
std::uint32_t HostDrawCell(std::uint32_t row, std::uint32_t col, std::uint16_t glyph, char* out);
std::uint32_t HostCellsEnd(char* out);
// The cursor's row, asked for once something is first drawn at a position: Known, with
// the row and column (from 1), where the host reads the cursor back at once; Asked,
// with the question (n bytes) for the screen to send at once, where the answer comes on
// the terminal's input: HostAwaitRow then awaits it a short while, and whenever an
// answer has come (then, or during a later read or the restore) HostTakeAnswer gives
// it once, for where the cursor stood when it was asked. breakTaken: the keys typed
// meanwhile are dropped, not given back to the terminal.
enum class HostRow : std::uint8_t { Unknown, Known, Asked };
HostRow HostAskRow(std::uint32_t& row, std::uint32_t& col, const char*& question, std::uint32_t& n);
void HostAwaitRow(bool breakTaken);
bool HostTakeAnswer(std::uint32_t& row, std::uint32_t& col);
// The terminal showed a break key typed there itself.
bool HostBreakKeyEchoed();

// ---- the keyboard as the host has it ------------------------------------------------

// The keyboard's handle, and whether it is a terminal.
HostHandle HostKeyboard(bool& terminal);
void HostStartKeyboard();                  // the terminal's settings kept for the restore
// One line of the terminal's own line editing into buf: its bytes, with '\n' last when
// Enter ended it (nothing at all for the end-of-file key). Line false: h is read as
// bytes instead. Echoed: the terminal echoed it on the screen (controls as ^X when
// EchoControls). Done with 0 or a DOS code, or cut short by a signal or a noted break
// (nothing read: ask again after the break check).
struct LineRead {
    std::uint32_t Len;
    bool Line, Echoed, EchoControls;
};
HostStatus HostReadLine(HostHandle h, char* buf, std::uint32_t room, LineRead& read);
// A read of a keyboard that is no terminal (got 0: the end); the same answers.
HostStatus HostReadBytes(HostHandle h, char* buf, std::uint16_t n, std::uint16_t& got);
void HostDropTypedAhead();                 // keys typed ahead at the terminal dropped
void HostRestoreTerminal(bool breakTaken); // an answer still due taken; settings back

#ifdef VURN_TEST_HOOKS
void ResetScreen();
void HostResetConsole();
#endif
