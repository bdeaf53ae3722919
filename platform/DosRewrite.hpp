// platform/DosRewrite.hpp - the safe rewrite of a file onto itself: the sorted lines
// go to a new file beside the original, which replaces it only when complete. Runs
// on one file exclude each other: a rewrite holds its input alone from before the
// first read until the new text is in place.
#pragma once
#include <cstdint>
#include "platform/CountedString.hpp"

constexpr std::uint16_t DosReplaceUnavailable = 0xFFFF;  // directory not writable
// The file the input handle reads (by name, or standard input behind CON or an empty
// name) taken for this run before it is read: alone for a rewrite onto itself (held
// until the commit), shared otherwise. Waits while another run holds it, up to a
// while, then gives 32; pipes, devices and file systems without locks go on without.
// A named file that another run replaced meanwhile is opened again under the handle,
// so the newest text is read. Without mayRewrite (the output is another name) no handle
// is kept to tell later whether the name is still the file read: no rewrite will ask.
std::uint16_t DosHoldInput(std::uint16_t handle, const CountedString& name, bool rewrite, bool mayRewrite = true);
void DosLetGoInput();                            // loaded: a reader's hold on standard input ends
// DosCreateKeeping for an output, held alone from its open until it is closed, as a
// file sorted onto itself is: waits while another run holds it, up to a while, then
// 32 (nothing opened). A file another run put in its place meanwhile is opened again.
// kept: a disk file, emptied at its first line (another run may have written it while
// this one waited, even one that was new and empty at the open).
std::uint16_t DosCreateHeld(const CountedString& name, std::uint16_t& handle, bool& kept);
std::uint16_t DosCheckWritable(const CountedString& name);                    // 0 or 5, ...
std::uint16_t DosCreateReplacement(const CountedString& name, std::uint16_t& handle);
std::uint16_t DosCommitReplacement(std::uint16_t handle);  // flush, close, put in place
// Where no new file can be made (DosReplaceUnavailable): the file read emptied in place.
std::uint16_t DosCreateInPlace(const CountedString& name, std::uint16_t& handle);
void DosDiscardReplacement();                    // remove an uncommitted new file
bool DosKeptReplacement(CountedString& name);    // a copy-back failed: the new file kept
bool DosLeftReplacement(CountedString& name);    // put in place, but the new file not removed

#ifdef VURN_TEST_HOOKS
void TestFailNextCopyBack(std::uint16_t code);  // the copy over a hard-linked original fails
void TestFailNextRemove();                       // the new file cannot be removed after a copy-back
// The next lock attempt answers code (32: held elsewhere; any other: no locks here).
void TestFailNextLock(std::uint16_t code);
// So does the next room taken ahead for a copy-back (1: the file system takes none ahead).
void TestFailNextAllocate(std::uint16_t code);
void TestSetLockWait(unsigned ms);               // how long a held file is waited for
void TestSetNextReplacementSuffix(const char* suffix);   // the next new file's name: .vurn-suffix
// Every DOS service as at start: files closed, handles, breaks, version and scripts.
void TestDosReset();
#endif
