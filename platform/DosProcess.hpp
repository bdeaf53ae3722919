// platform/DosProcess.hpp - the DOS process services (int 21h): version, command tail
// and Ctrl-C. The lowest of the DOS services: the others stand on it, and it knows
// none of them (platform/DosEnd holds the end of the process and what a taken break
// does).
#pragma once
#include <cstdint>
#include "platform/CountedString.hpp"

std::uint8_t DosVersionMajor();                  // int 21h 30h: AL

// The command tail: what the process was given after the program's name (the
// arguments joined with single blanks). False when that text is longer than 127
// characters (tail then holds nothing). Where the host gives argument words, a word
// that splits (the program's tokenizer would make two or more names of it alone) goes
// in double quotes, its own quotes doubled, as Windows builds a command line.
using WordSplits = bool (*)(const CountedString& word);
bool DosCommandTail(CountedString& tail, WordSplits splits);

// Ctrl-C: a break noted by the host's handler is taken at the next DOS call that
// checks it (DosEnd says what happens then).
void DosCheckBreak();                            // take a pending break now
bool DosBreakPending();
// A break is pending or being taken: output that cannot go out at once is not waited
// for then, so a reader that stalled never holds up the stop.
bool DosBreakUnderWay();
void DosIgnoreBreaks();                          // from the stop on, breaks are not taken

#ifdef VURN_TEST_HOOKS
std::uint8_t DosVersionMinor();                  // int 21h 30h: AH
void TestSetDosVersion(std::uint8_t major, std::uint8_t minor);
void TestSetArguments(int argc, const char* const* argv);   // as DosStart keeps them
void TestNoteBreak();                           // as if Ctrl-C was pressed
void TestEndBySignal(bool on);                  // a break from a signal ends the process by it
#endif
