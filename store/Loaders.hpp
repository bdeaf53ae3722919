// store/Loaders.hpp - reading every input line into the line index, one loader for
// each storage mode.
#pragma once
#include <cstdint>
#include "sort/Keys.hpp"

void LoadLinesConventional();
void LoadLinesXms();
// After the report: what of the input the lines do not hold, if anything (lines cut
// at 255 characters, text after the ^Z that ended the input), and the hint on LF
// line ends when an LF alone was read.
void WarnLostInput();

// The heads of the sort's keys (sort/Keys), taken as each line is stored, so that the
// sort need not fetch every text once more for them: one word a line number, on the
// host's heap like the sort's own (the emulated memory's figures stay). Null where
// there was no room. Taken for the key options that were set when loading began.
struct LoadedHeads {
    KeyHead* At;
    std::int32_t Count;                // lines 0 .. Count - 1
    std::uint32_t Column;              // ColumnCut() and IgnoreCase at loading
    bool Folded;
};
extern LoadedHeads HeadsOfLoad;
void DropLoadedHeads();
