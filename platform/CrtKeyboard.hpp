// platform/CrtKeyboard.hpp - the console unit's side that reads the terminal: the
// start, the cursor row asked once when the screen first needs it, keyboard input as
// DOS console input, and the terminal put back as it was.
#pragma once
#include <cstdint>

void CrtInit();                                 // choose the screen and the keyboard
void CrtRestore();                              // terminal back as it was; idempotent

// Keyboard input as DOS console input: a line typed and ended by Enter gives its
// bytes and CR LF; ^Z passes as a byte; the terminal's end-of-file key gives 0 bytes.
// 0 or a DOS code.
std::uint16_t CrtRead(char* buf, std::uint16_t n, std::uint16_t& got);

#ifdef VURN_TEST_HOOKS
void TestCrtReset();                            // screen chosen afresh; records and capture cleared
#endif
