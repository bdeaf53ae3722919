// platform/Dos.hpp - the DOS services the program calls on (int 21h), served by the
// host: version, command tail, device information, files by handle, Ctrl-C, exit.
// Every result is 0 or a DOS error code; host errors never leave this layer.
#pragma once
#include <cstdint>
#include "platform/CountedString.hpp"

// DOS error codes the program names.
constexpr std::uint16_t DosFileNotFound = 2, DosPathNotFound = 3, DosNoHandle = 4,
    DosAccessDenied = 5, DosInvalidHandle = 6, DosWriteFault = 29, DosReadFault = 30,
    DosGeneralFailure = 31, DosDiskFull = 101;

// Device-information word bits (int 21h 4400h).
constexpr std::uint16_t DevConsoleIn = 0x01, DevConsoleOut = 0x02, DevNull = 0x04,
    DevCharacter = 0x80;

// Process start, from main: keeps the arguments (the typed spellings of names),
// sets the signal rules and keeps handles 0 to 2 from being reused by files.
void DosStart(int argc, char** argv);

std::uint8_t DosVersionMajor();                  // int 21h 30h: AL
std::uint8_t DosVersionMinor();                  // AH

// The command tail: the arguments joined with single blanks. False when that text is
// longer than 127 characters (tail then holds nothing).
bool DosCommandTail(CountedString& tail);

// int 21h 4400h: 0 and the device-information word, or a DOS code (a closed handle).
std::uint16_t DosDeviceInfo(std::uint16_t handle, std::uint16_t& info);

// Files by handle. Names are the program's (upper-cased) names; the typed spelling
// is looked up first. Handles 0, 1 and 2 are standard input, output and error.
std::uint16_t DosOpen(const CountedString& name, std::uint16_t& handle);    // 3Dh, read-only
std::uint16_t DosCreate(const CountedString& name, std::uint16_t& handle);  // 3Ch, emptied
std::uint16_t DosRead(std::uint16_t handle, void* buf, std::uint16_t n, std::uint16_t& got);
std::uint16_t DosWrite(std::uint16_t handle, const void* buf, std::uint16_t n, std::uint16_t& done);
std::uint16_t DosClose(std::uint16_t handle);
bool DosIsConsoleHandle(std::uint16_t handle);   // a handle opened on the name CON
bool DosBrokenPipe();                            // the last failed write met a closed pipe

// One file under two names: both exist and are the same file (device and inode).
bool DosSameFile(const CountedString& a, const CountedString& b);

// Safe rewrite of a file onto itself: the sorted lines go to a new file beside the
// original, which replaces it only when complete.
constexpr std::uint16_t DosReplaceUnavailable = 0xFFFF;  // directory not writable
std::uint16_t DosCheckWritable(const CountedString& name);                    // 0 or 5, ...
std::uint16_t DosCreateReplacement(const CountedString& name, std::uint16_t& handle);
std::uint16_t DosCommitReplacement(std::uint16_t handle);  // flush, close, put in place
void DosDiscardReplacement();                    // remove an uncommitted new file
bool DosKeptReplacement(CountedString& name);    // a copy-back failed: the new file kept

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

[[noreturn]] void DosExit(std::uint8_t code);   // 4Ch

#ifdef VURN_TEST_HOOKS
void TestSetDosVersion(std::uint8_t major, std::uint8_t minor);
void TestSetArguments(int argc, const char* const* argv);   // as DosStart keeps them
void TestFailNextWrite(std::uint16_t code);     // the next DosWrite to a file or handle fails
void TestFailWriteAfter(std::uint16_t code, unsigned goodWrites);  // after that many good ones
void TestFailNextRead(std::uint16_t code);
void TestFailNextCopyBack(std::uint16_t code);  // the copy over a hard-linked original fails
void TestNoteBreak();                           // as if Ctrl-C was pressed
void TestSetNextReplacementSuffix(const char* suffix);   // the next new file's name: .vurn-suffix
void TestDosReset();                            // files closed, handles and scripts as at start
struct DosExitRecord { bool Exited; std::uint8_t Code; };
#endif
