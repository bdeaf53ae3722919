// platform/DosProcess.hpp - the DOS process services (int 21h): version, command tail,
// Ctrl-C (int 23h) and the end of the process. The lowest of the DOS services: the
// others stand on it.
#pragma once
#include <cstdint>
#include "platform/CountedString.hpp"

std::uint8_t DosVersionMajor();                  // int 21h 30h: AL
std::uint8_t DosVersionMinor();                  // AH

// The command tail: the arguments joined with single blanks. False when that text is
// longer than 127 characters (tail then holds nothing).
bool DosCommandTail(CountedString& tail);

// Ctrl-C (int 23h): a break noted by the signal handler is taken at the next DOS call
// that checks it: the keyboard is emptied, "^C" and a line end are shown, and the
// handler set here runs (the run time's: it stops the program).
void DosSetCtrlCHandler(void (*handler)());
void DosCheckBreak();                            // take a pending break now
bool DosBreakPending();
// A break is pending or being taken: output that cannot go out at once is not waited
// for then, so a reader that stalled never holds up the stop.
bool DosBreakUnderWay();
void DosIgnoreBreaks();                          // from the stop on, breaks are not taken

// 4Ch. After a break that a signal caused, the process ends by that signal instead.
[[noreturn]] void DosExit(std::uint8_t code);

#ifdef VURN_TEST_HOOKS
void TestSetDosVersion(std::uint8_t major, std::uint8_t minor);
void TestSetArguments(int argc, const char* const* argv);   // as DosStart keeps them
void TestNoteBreak();                           // as if Ctrl-C was pressed
void TestEndBySignal(bool on);                  // a break from a signal ends the process by it
#endif
