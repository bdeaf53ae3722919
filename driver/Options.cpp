// driver/Options.cpp - the parsed switches and parameters turned into the option set,
// the run prepared around them (index, streams, storage mode), and the help screen.
#include "driver/Options.hpp"
#include "console/ConsoleUnit.hpp"
#include "console/Streams.hpp"
#include "driver/CommandLine.hpp"
#include "driver/Stop.hpp"
#include "driver/UpperCase.hpp"
#include "platform/TextFile.hpp"
#include "sort/Display.hpp"
#include "store/LineStore.hpp"
#include "store/XmsStore.hpp"

// CheckPassword compares with strcmp against what DigestHex writes, so the macro must give 64
// lower-case hex digits; upper-case ones would never match.
const char DebugPasswordDigest[] = VURN_DEBUG_PASSWORD_DIGEST;
const char VersionText[] = "1.1";

namespace {
constexpr std::int32_t ColumnModulus = 65536;

const char* const HelpLines[] = {
    "",
    nullptr,                       // the title with the version
    "   /+nn - nn specifies sort column",
    "   /F   - fast mode (no reports)",
    "   /W   - remove extra whitespace",
    "   /D   - descending sort",
    "   /I   - ignore case",
    "   /N   - no stats",
    "   /X   - XMS (use /X- to NOT use XMS)",
    "   /@n=<password>   DEBUG MODE (beta users only), n = step speed.",
    "   /@-1=<password>   DEBUG MODE (beta users only), no sort call.",
    "   /?   - this help screen",
    "",
    "   Note:  when VURN uses XMS it uses conventional memory for pointer",
    "   arrays.  This makes swapping much faster and makes use of conventional",
    "   memory rather than wasting it.  VURN can handle files nearly as large",
    "   as the amount of free XMS. A line n bytes long takes even(n+2) bytes in",
    "   XMS and 4 bytes in conventional memory (pointer).  Pointer arrays are",
    "   allocated 8192 pointers at a time (32K).  If only conventional memory is",
    "   used, both pointers and the strings are stored in conventional memory.",
    "   Considering array allocation, capacity of VURN is probably about 100K",
    "   lines maximum (12 arrays would support 98K lines for 384 K of heap).",
    "   BE AWARE THAT CONVENTIONAL MEM IS MUCH FASTER THAN XMS FOR SORTING.",
};
}

// Does not return, so SetUpOptions goes no further once help is asked for. The text follows
// OutputText as RebindRedirectedStreams left it: the console, or the redirected standard output.
void ShowHelp() {
    for (const char* line : HelpLines) {
        if (line == nullptr) {
            WriteStr(OutputText, "Switches for VURN ");
            WriteStr(OutputText, VersionText);
        } else {
            WriteStr(OutputText, line);
        }
        WriteLn(OutputText);
    }
    StopProgram(ExitSuccess);
}

// Parameter n as typed, and the upper-cased name the messages show.
static void NameFromParam(int n, CountedString& name, CountedString& spelling) {
    // A parameter not given comes back with length 0, and both strings stay empty; OpenAndLoad
    // takes an empty name as standard input or output. The cut to DosNameMax touches only name, so
    // the file is still opened by its full spelling.
    GetParam(n, spelling);
    UpperCase(spelling, name);
    if (name.Len > DosNameMax) name.Len = DosNameMax;
}

void SetUpOptions() {
    // Must come before IsDebugMode, which only returns the flag set here.
    CheckPassword(DebugPasswordDigest);
    DebugMode = IsDebugMode();
    // The value is taken with or without a matching password; RunMainFlow skips the sort for -1
    // only when DebugMode is also set.
    StepSpeed = SwitchValue('@', false);
    ClearBlockTable();
    RebindRedirectedStreams();
    AttachConsole(ConsoleText);
    RewriteFile(ConsoleText);
    IoResult();
    SortDepth = 0;
    FastMode = SwitchPresent('F', false);
    // Only a lone minus (/X-) turns XMS off; no switch, /X and /X5 all leave it allowed.
    XmsAllowed = SwitchValue('X', false) != SwitchMinusValue;
    ArenaSetup();
    MaxLines = LineLimit;
    InputName.Len = 0;
    OutputName.Len = 0;

    // C++ '%' keeps the sign of the dividend: absent and /+- give a negative remainder.
    SortColumn = SwitchValue('+', false) % ColumnModulus;
    // /+70000 gives 4464, and no switch gives -65534, hence column 1. A bare /+ gives remainder 0,
    // which stays 0 and, like column 1, does not turn KeyTransform on by itself.
    if (SortColumn < 0) SortColumn = 1;

    TrimWhitespace = SwitchPresent('W', false);
    Descending = SwitchPresent('D', false);
    IgnoreCase = SwitchPresent('I', false);
    StatsEnabled = !SwitchPresent('N', false);

    // Before any name is bound, so the help opens and creates nothing.
    if (HelpRequested || SwitchPresent('H', false)) ShowHelp();

    KeyTransform = SortColumn > 1 || IgnoreCase;
    NameFromParam(1, InputName, InputSpelling);
    NameFromParam(2, OutputName, OutputSpelling);
    AssignFile(InputText, InputSpelling);
    // Without a second name OutputText keeps its present binding, console or redirected output.
    // Nothing is opened here: OpenAndLoad does that and checks the codes.
    if (OutputName.Len != 0) AssignFile(OutputText, OutputSpelling);
    SetTextBuf(InputText, TextBuffer, TextBufferSize);
}
