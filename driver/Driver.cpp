// driver/Driver.cpp - the program's entry: the start-up order, and the main flow with
// the output walk and the report lines around it.
#include "driver/Driver.hpp"
#include "console/ConsoleUnit.hpp"
#include "console/OpenAndLoad.hpp"
#include "console/Streams.hpp"
#include "driver/CommandLine.hpp"
#include "driver/Options.hpp"
#include "driver/Stop.hpp"
#include "platform/DosEnd.hpp"
#include "platform/DosFiles.hpp"
#include "platform/Memory.hpp"
#include "platform/TextFile.hpp"
#include "sort/SortRange.hpp"
#include "store/LineStore.hpp"
#include "store/Loaders.hpp"
#include "store/Output.hpp"
#include "store/XmsDriver.hpp"
#include "timing/IntervalTimer.hpp"
#include "timing/StatsReport.hpp"

namespace {
// The 15 cells of the cursor's row that the sort's marks may have used.
constexpr CountedString ProgressField = {15, {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}};
}

// The run time's own Ctrl-C handler: a break ends the run through the stop path.
static void RunTimeBreakHandler() { StopProgram(ExitFailure); }

void RunInitialisations() {
    // The run time: heap, standard streams on the DOS standard handles, Ctrl-C.
    const CountedString standard{};
    MemoryInit();
    AssignFile(InputText, standard);
    ResetFile(InputText);
    AssignFile(OutputText, standard);
    RewriteFile(OutputText);
    IoResult();                    // a closed standard handle is the program's concern later
    DosSetCtrlCHandler(RunTimeBreakHandler);

    ConsoleInit();
    IntervalTimerInit();
    CommandLineInit();
    StreamSetupInit();
    XmsDetect();
}

// The report lines that belong before the output, the output walk, the rest of the
// report. A failed write stops the program inside the walk: no report line follows it.
static void WriteOutputAndReport() {
    if (StatsEnabled && BothFilesNamed) ReportTimeAndMemory();
    WriteSortedLines();
    if (StatsEnabled && !BothFilesNamed) {
        ReportHead();
        ReportTimeAndMemory();
    }
    if (StatsEnabled) ReportOutputFile();
}

void RunMainFlow() {
    SetUpOptions();
    OpenAndLoad();
    --LineCount;
    if (StatsEnabled) {
        CalibrateTimer();
        SortStartReading = ReadTimer();
    }

    if (LineCount != -1 && !(StepSpeed == -1 && DebugMode)) SortRange(0, LineCount);

    if (!FastMode) {
        // The field starts where the marks do: column 1 of the cursor's row.
        PutStringAt(ProgressField, CursorRow(), 1, ConsoleAttribute());
    }

    if (StatsEnabled) SetSortTimeText(ReadTimer());
    // The blanked marks show before the output, which may wait long on a slow reader.
    if (!FastMode) ShowDirectWrites();

    WriteOutputAndReport();
    WarnLostInput();
    StopProgram(ExitSuccess);
}

void VurnMain(int argc, char** argv) {
    DosStart(argc, argv);
    RunInitialisations();
    RunMainFlow();
}
