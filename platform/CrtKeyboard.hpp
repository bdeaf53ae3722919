// platform/CrtKeyboard.hpp - the console unit's side that reads the terminal: the
// start, keyboard input as DOS console input, and the terminal put back as it was.
#pragma once
#include <cstdint>

void CrtInit();                                 // choose the screen and the keyboard
void CrtRestore();                              // screen finished, terminal back; idempotent

// Keyboard input as DOS console input: a line typed and ended by Enter gives its
// bytes and CR LF; ^Z passes as a byte; the terminal's end-of-file key gives 0 bytes.
// 0 or a DOS code.
std::uint16_t CrtRead(char* buf, std::uint16_t n, std::uint16_t& got);

// The keyboard's part of a taken break and of the end (platform/DosEnd calls them):
// the rest of a typed line and the keys typed ahead dropped; the terminal put back.
void CrtDropTypedAhead();
void CrtRestoreTerminal();

#ifdef VURN_TEST_HOOKS
void TestCrtReset();                            // screen chosen afresh; records and capture cleared
#endif
