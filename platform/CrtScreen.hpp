// platform/CrtScreen.hpp - the console unit's screen: a terminal (text shown as code
// page glyphs, the cursor tracked through what is written) or a plain byte sink;
// direct writes into a shadow of video memory; a millisecond wait. Never fails.
#pragma once
#include <cstdint>
#include "platform/CountedString.hpp"

// The console text device: CR, LF, BS and BEL act; other bytes show as glyphs.
// The text shows at once; pending direct-write cells are sent first.
void CrtWrite(const char* text, std::uint32_t n);

// From 1, tracked. On a terminal that places text the row is asked for once, at the
// first use of this or of a direct write; a terminal that cannot (TERM unset, empty
// or dumb) is sent the text alone, and direct writes draw nothing there.
std::uint8_t CrtCursorRow();
std::uint8_t CrtTextAttribute();                // 07h
// Characters of text into cells (row - 1) * width + (column - 1) + (k - 1); the
// cursor does not move; cells outside the screen or beyond either end of the row are
// dropped, so nothing is ever drawn on another row.
void CrtPutStringAt(const CountedString& text, std::uint8_t row, std::uint8_t column,
                    std::uint8_t attribute);
// The same as CrtPutStringAt of the one character ch on row CrtCursorRow() in
// CrtTextAttribute(), only cheaper.
void CrtPutCharOnCursorRow(char ch, std::uint8_t column);
void CrtWaitMs(std::uint16_t ms);               // real sleep, cut short by a break

// The screen's part of a taken break and of the end (platform/DosEnd calls them). A
// break leaves no marks on the cursor's row and shows "^C" (unless the terminal showed
// the key itself) and a line end; the end sends the cells and text still pending.
void CrtShowBreak();
void CrtFinishScreen();

// A cell of the shadow of video memory.
struct CrtCell { char Ch; std::uint8_t Attr; bool Written; };

#ifdef VURN_TEST_HOOKS
bool CrtIsTerminal();                           // the screen is a terminal
void TestCrtSetScreen(std::uint16_t width, std::uint16_t height, std::uint8_t cursorRow);
const CrtCell* TestCrtCells(std::uint16_t& width, std::uint16_t& height);
const std::uint16_t* TestCrtWaits(unsigned& count);   // WaitMs requests
void TestCrtCaptureOutput(bool on);             // keep what the screen is sent in memory instead
const char* TestCrtOutput(std::uint32_t& n);
std::uint8_t TestCrtCursorColumn();             // tracked column, from 1
#endif
