// timing/StatsReport.cpp - the six lines of the statistics report on the screen.
#include "timing/StatsReport.hpp"
#include "console/Streams.hpp"
#include "driver/SortOptions.hpp"
#include "platform/Memory.hpp"
#include "platform/TextFile.hpp"
#include "store/LineStore.hpp"
#include "store/XmsStore.hpp"
#include "timing/IntervalTimer.hpp"

namespace {
// 47 of code page 437's horizontal line character, as one fixed text.
constexpr CountedString MakeRuleLine() {
    CountedString rule{};
    rule.Len = 47;
    for (int i = 0; i < rule.Len; ++i) rule.Text[i] = static_cast<char>(0xC4);
    return rule;
}
constexpr CountedString RuleLine = MakeRuleLine();
}

static void UseStdioIfEmpty(CountedString& name) {
    if (name.Len == 0) AssignText(name, "stdio");
}

// Lines 3 and 6: a file's name and its number of lines.
static void FileLine(const char* label, const CountedString& name, std::int32_t lines) {
    WriteStr(ConsoleText, label);
    WriteStr(ConsoleText, name);
    WriteStr(ConsoleText, ", ");
    WriteNumber(ConsoleText, lines);
    WriteStr(ConsoleText, " lines.");
    WriteLn(ConsoleText);
}

void ReportHead() {
    WriteStr(ConsoleText, RuleLine);
    WriteLn(ConsoleText);
    WriteStr(ConsoleText, " Sort statistics:");
    WriteLn(ConsoleText);
    // The names themselves change, so the output line shows "stdio" too.
    UseStdioIfEmpty(InputName);
    UseStdioIfEmpty(OutputName);
    FileLine("      Input file : ", InputName, LinesRead);
}

void ReportTimeAndMemory() {
    WriteStr(ConsoleText, "      Sort time  : ");
    WriteStr(ConsoleText, SortTimeText);
    WriteStr(ConsoleText, " milliseconds.");
    WriteLn(ConsoleText);
    WriteStr(ConsoleText, "      Low memory : ");
    WriteNumber(ConsoleText, HeapFreeBytes());
    WriteStr(ConsoleText, " bytes");
    if (XmsHandle != 0) {
        WriteStr(ConsoleText, " <REAL>, ");
        WriteNumber(ConsoleText, ArenaSize - ArenaNext);
        WriteStr(ConsoleText, " <XMS>.");
    } else {
        WriteStr(ConsoleText, ".");
    }
    WriteLn(ConsoleText);
}

void ReportOutputFile() { FileLine("      Output file: ", OutputName, LineCount + 1); }
