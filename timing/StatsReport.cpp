// timing/StatsReport.cpp - the six lines of the statistics report on the screen, and
// the output step they are printed around.
#include "timing/StatsReport.hpp"
#include "console/Streams.hpp"
#include "driver/Driver.hpp"
#include "driver/Options.hpp"
#include "platform/Memory.hpp"
#include "platform/TextFile.hpp"
#include "store/LineStore.hpp"
#include "store/Output.hpp"
#include "store/XmsStore.hpp"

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

void ReportHead() {
    WriteStr(ConsoleText, RuleLine);
    WriteLn(ConsoleText);
    WriteStr(ConsoleText, " Sort statistics:");
    WriteLn(ConsoleText);
    // The names themselves change, so the output line shows "stdio" too.
    UseStdioIfEmpty(InputName);
    UseStdioIfEmpty(OutputName);
    WriteStr(ConsoleText, "      Input file : ");
    WriteStr(ConsoleText, InputName);
    WriteStr(ConsoleText, ", ");
    WriteNumber(ConsoleText, LinesRead);
    WriteStr(ConsoleText, " lines.");
    WriteLn(ConsoleText);
}

static void ReportTimeAndMemory() {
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

void WriteOutputAndReport() {
    if (StatsEnabled && BothFilesNamed) ReportTimeAndMemory();
    // A failed write stops the program inside the walk: no report line follows it.
    WriteSortedLines();
    if (StatsEnabled && !BothFilesNamed) {
        ReportHead();
        ReportTimeAndMemory();
    }
    if (StatsEnabled) {
        WriteStr(ConsoleText, "      Output file: ");
        WriteStr(ConsoleText, OutputName);
        WriteStr(ConsoleText, ", ");
        WriteNumber(ConsoleText, LineCount + 1);
        WriteStr(ConsoleText, " lines.");
        WriteLn(ConsoleText);
    }
}
