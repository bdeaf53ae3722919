// console/OpenAndLoad.cpp - the opening sequence: prompt, input, output, loading,
// and the rule for an output that is the input file itself.
#include "console/OpenAndLoad.hpp"
#include "console/Streams.hpp"
#include "driver/SortOptions.hpp"
#include "driver/Stop.hpp"
#include "platform/DosRewrite.hpp"
#include "store/LineStore.hpp"
#include "store/Loaders.hpp"
#include "store/XmsStore.hpp"
#include "timing/StatsReport.hpp"

[[noreturn]] static void CannotOpen(std::uint16_t code) {
    StopWithCode(OutputOrConsole(), "Cannot open input file ", NameOrStdio(InputName), code);
}

[[noreturn]] static void CannotCreate(std::uint16_t code) {
    StopWithCode(ConsoleText, "Cannot create ", OutputName, code);
}

// The output file is what the open input reads: the file under another path or link,
// or standard input behind CON. It must be read completely before it is rewritten.
static bool ReadsOutputFile() { return OutputName.Len != 0 && ReadsFile(InputText, OutputSpelling); }

void OpenAndLoad() {
    if (InputName.Len == 0) {
        WriteStr(ConsoleText, InputRedirected ? "Taking input from stdin..."
                                              : "Press ^Z for EOF, ^C to break.");
        WriteLn(ConsoleText);
    }

    ResetFile(InputText);
    std::uint16_t code = IoResult();
    if (code > 0) CannotOpen(code);

    bool oneFile = ReadsOutputFile();
    bool sameFile = oneFile || SameText(InputName, OutputName);
    // Runs on one file exclude each other: one that rewrites it holds it alone, also
    // when it is read through standard input.
    code = DosHoldInput(InputText.Handle, InputSpelling, oneFile, sameFile);
    if (code > 0) CannotOpen(code);
    if (!sameFile) {
        // Opened now, so that a name it cannot have stops the run before loading, but
        // an existing file keeps its lines until the first sorted line reaches it: a
        // run that stops before leaves it as it was.
        OutputText.KeepUntilWritten = OutputName.Len != 0;
        RewriteFile(OutputText);
        code = IoResult();
        if (code > 0) CannotCreate(code);
    }

    LineCount = 0;
    LinesRead = 0;
    BothFilesNamed = InputName.Len != 0 && OutputName.Len != 0;
    if (XmsHandle != 0)
        LoadLinesXms();
    else
        LoadLinesConventional();
    CloseFile(InputText);
    DosLetGoInput();

    // Lines cut at 255 characters, or text after a ^Z, would be lost for good by
    // rewriting the file, and Unix text (LFs and no CR) would be turned into one DOS
    // line (a device under both names, such as CON, is no file to lose).
    if (oneFile && (LinesCut() > 0 || TextAfterEndMark() || UnixTextSeen())) {
        WarnLostInput();
        StopProgram(ExitFailure);
    }

    if (BothFilesNamed && StatsEnabled) ReportHead();

    if (sameFile) {
        if (OutputName.Len != 0) {
            code = DosCheckWritable(OutputSpelling);
            if (code > 0) CannotCreate(code);
            OutputText.Replace = true;
        }
        RewriteFile(OutputText);
        code = IoResult();
        if (code > 0) CannotCreate(code);
    }
}
