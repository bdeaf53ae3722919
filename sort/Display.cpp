// sort/Display.cpp - the recursion-depth marks and, in debug mode, the trace line and
// pause of each quicksort call. The marks go straight into screen cells; the trace
// goes to ConsoleText, never to the output.
#include "sort/Display.hpp"
#include "console/ConsoleUnit.hpp"
#include "console/Streams.hpp"
#include "driver/CommandLine.hpp"
#include "platform/Memory.hpp"
#include "platform/TextFile.hpp"
#include "sort/SortRange.hpp"
#include "store/XmsStore.hpp"

namespace {
constexpr CountedString Mark = {1, {'.'}};
constexpr CountedString Blank = {1, {' '}};
}

static void WriteNumber(std::int32_t value) {
    CountedString text;
    IntToStr(value, text);
    WriteStr(ConsoleText, text);
}

static void WriteTrace(std::int32_t L, std::int32_t R) {
    WriteNumber(SortDepth);
    WriteStr(ConsoleText, "   L ");
    WriteNumber(L);
    WriteStr(ConsoleText, ",   R ");
    WriteNumber(R);
    WriteStr(ConsoleText, "   memleft ");
    WriteNumber(HeapFreeBytes());
    WriteStr(ConsoleText, "   SP ");
    WriteNumber(StackLeft);
    WriteLn(ConsoleText);
}

void EntryDisplay(std::int32_t L, std::int32_t R) {
    if (IsDebugMode()) {
        WriteTrace(L, R);
        std::int32_t stepSpeed = SwitchValue('@', false);
        if (stepSpeed > 0) WaitMs(static_cast<std::uint16_t>(stepSpeed & 0xFFFF));
    }
    // The row is asked for now: in debug mode it is the row below the trace line.
    PutStringAt(Mark, CursorRow(), SortDepth, ConsoleAttribute());
}

void ExitDisplay() {
    PutStringAt(Blank, CursorRow(), SortDepth, ConsoleAttribute());
}
