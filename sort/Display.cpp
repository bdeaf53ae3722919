// sort/Display.cpp - the recursion-depth marks and, in debug mode, the trace line and
// pause of each quicksort call. The marks go straight into screen cells; the trace
// goes to ConsoleText, never to the output.
#include "sort/Display.hpp"
#include <cstring>
#include "console/ConsoleUnit.hpp"
#include "console/Streams.hpp"
#include "driver/SortOptions.hpp"
#include "platform/Memory.hpp"
#include "platform/TextFile.hpp"

std::uint8_t SortDepth;
std::uint16_t StackLeft;

namespace {
// The DepthGauge: one mark per active call, in the column of its depth.
constexpr std::int32_t Columns = 256;   // SortDepth's columns: 1 to 255, then 0
std::int32_t GaugeDrawn;                // deepest depth the row shows
}

static void DebugTrace(std::int32_t L, std::int32_t R) {
    WriteNumber(ConsoleText, SortDepth);
    WriteStr(ConsoleText, "   L ");
    WriteNumber(ConsoleText, L);
    WriteStr(ConsoleText, ",   R ");
    WriteNumber(ConsoleText, R);
    WriteStr(ConsoleText, "   memleft ");
    WriteNumber(ConsoleText, HeapFreeBytes());
    WriteStr(ConsoleText, "   SP ");
    WriteNumber(ConsoleText, StackLeft);
    WriteLn(ConsoleText);
}

void EntryDisplay(std::int32_t L, std::int32_t R) {
    if (DebugMode) {
        DebugTrace(L, R);
        if (StepSpeed > 0) WaitMs(static_cast<std::uint16_t>(StepSpeed & 0xFFFF));
    }
    // The row is asked for now: in debug mode it is the row below the trace line.
    PutCharOnCursorRow('.', SortDepth);
}

void ExitDisplay() { PutCharOnCursorRow(' ', SortDepth); }

// Columns 1..n of the marks' row, in one direct write.
static void PutRun(char c, std::int32_t first, std::int32_t last) {
    if (first > last) return;
    CountedString run;
    run.Len = static_cast<std::uint8_t>(last - first + 1);
    std::memset(run.Text, c, run.Len);
    PutStringAt(run, CursorRow(), static_cast<std::uint8_t>(first), ConsoleAttribute());
}

void DrawGauge(std::int32_t deepest) {
    std::int32_t was = GaugeDrawn < Columns - 1 ? GaugeDrawn : Columns - 1;
    std::int32_t now = deepest < Columns - 1 ? deepest : Columns - 1;
    if (now > was) PutRun('.', was + 1, now);
    else PutRun(' ', now + 1, was);
    bool wrappedNow = deepest >= Columns, wrappedWas = GaugeDrawn >= Columns;
    if (wrappedNow != wrappedWas) PutCharOnCursorRow(wrappedNow ? '.' : ' ', 0);
    GaugeDrawn = deepest;
}
