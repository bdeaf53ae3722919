// platform/DosRewrite.hpp - the safe rewrite of a file onto itself: the sorted lines
// go to a new file beside the original, which replaces it only when complete.
#pragma once
#include <cstdint>
#include "platform/CountedString.hpp"

constexpr std::uint16_t DosReplaceUnavailable = 0xFFFF;  // directory not writable
std::uint16_t DosCheckWritable(const CountedString& name);                    // 0 or 5, ...
std::uint16_t DosCreateReplacement(const CountedString& name, std::uint16_t& handle);
std::uint16_t DosCommitReplacement(std::uint16_t handle);  // flush, close, put in place
void DosDiscardReplacement();                    // remove an uncommitted new file
bool DosKeptReplacement(CountedString& name);    // a copy-back failed: the new file kept

#ifdef VURN_TEST_HOOKS
void TestFailNextCopyBack(std::uint16_t code);  // the copy over a hard-linked original fails
void TestSetNextReplacementSuffix(const char* suffix);   // the next new file's name: .vurn-suffix
// Every DOS service as at start: files closed, handles, breaks, version and scripts.
void TestDosReset();
#endif
