// platform/Crt.hpp - the console unit of the kit: the screen (a terminal, or a plain
// byte sink), its tracked cursor, direct writes into a shadow of video memory, the
// keyboard, a millisecond wait. Screen writes never fail.
#pragma once
#include <cstdint>
#include "platform/CountedString.hpp"

void CrtInit();                                 // choose the screen, ask the cursor row once
void CrtRestore();                              // terminal back as it was; idempotent

// The console text device: CR, LF, BS and BEL act; other bytes show as glyphs.
// The text shows at once; pending direct-write cells are sent first.
void CrtWrite(const char* text, std::uint32_t n);

// Keyboard input as DOS console input: a line typed and ended by Enter gives its
// bytes and CR LF; ^Z passes as a byte; the terminal's end-of-file key gives 0 bytes.
// 0 or a DOS code.
std::uint16_t CrtRead(char* buf, std::uint16_t n, std::uint16_t& got);
void CrtFlushKeyboard();                        // empty typed-ahead input

std::uint8_t CrtCursorRow();                    // from 1, tracked
std::uint8_t CrtTextAttribute();                // 07h
// Characters of text into cells (row - 1) * width + (column - 1) + (k - 1); the
// cursor does not move; cells outside the screen are dropped.
void CrtPutStringAt(const CountedString& text, std::uint8_t row, std::uint8_t column,
                    std::uint8_t attribute);
void CrtWaitMs(std::uint16_t ms);               // real sleep, cut short by a break
bool CrtIsTerminal();                           // the screen is a terminal

// A cell of the shadow of video memory.
struct CrtCell { char Ch; std::uint8_t Attr; bool Written; };

#ifdef VURN_TEST_HOOKS
void TestCrtSetScreen(std::uint16_t width, std::uint16_t height, std::uint8_t cursorRow);
const CrtCell* TestCrtCells(std::uint16_t& width, std::uint16_t& height);
const std::uint16_t* TestCrtWaits(unsigned& count);   // WaitMs requests
void TestCrtCaptureOutput(bool on);             // keep console text in memory instead
const char* TestCrtOutput(std::uint32_t& n);
std::uint8_t TestCrtCursorColumn();             // tracked column, from 1
void TestCrtReset();                            // screen chosen afresh; records and capture cleared
#endif
