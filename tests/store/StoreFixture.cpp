// tests/store/StoreFixture.cpp - the shared set-up of the store suites.
#include "StoreFixture.hpp"
#include <cstring>
#include <fstream>
#include <iterator>
#include "TestSupport.hpp"
#include "console/Streams.hpp"
#include "driver/SortOptions.hpp"
#include "driver/Stop.hpp"
#include "platform/CrtKeyboard.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/DosRewrite.hpp"
#include "platform/Memory.hpp"
#include "platform/TextFile.hpp"
#include "store/LineStore.hpp"
#include "store/XmsDriver.hpp"
#include "store/XmsStore.hpp"

namespace fs = std::filesystem;

// Builds and clears away the surroundings of a store test. A test calls StartMachine first, which
// resets the heap, the XMS driver, the text files and the program's globals, and then OpenStreams
// if it needs input and output. Code that may stop the program goes through RunInChild, whose
// changes to those globals end with the child process. StoredLines reads a finished line index
// back as plain strings for comparison.
void StoreTest::SetUp() {
    scratch = std::make_unique<ScratchDir>("store");
    ASSERT_FALSE(scratch->path.empty());
    dir = scratch->path;
}

void StoreTest::TearDown() {
    ExitHandlerChain = nullptr;
    TestCrtCaptureOutput(false);
    TestResetTextFiles();
    TestResetHeap();
    scratch.reset();
}

void StoreTest::Put(const std::string& name, const std::string& data) {
    // Binary mode keeps CR LF pairs and control bytes exactly as the test wrote them.
    std::ofstream out(name, std::ios::binary);
    out << data;
}

// A missing file reads as an empty string, just as an empty file does; Exists tells them apart.
std::string StoreTest::Get(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool StoreTest::Exists(const std::string& name) { return fs::exists(name); }

namespace {
ExitHandler BaseHandler;           // the chain's start: the stop probe inside a child
}

void StartMachine(const Machine& m) {
    TestSetHeapSize(m.heapBytes);
    TestXmsReset(m.xmsKB);
    XmsDetect();
    TestResetTextFiles();
    TestDosReset();
    TestCrtReset();
    TestCrtCaptureOutput(true);
    // Null in the parent, so the chain starts empty. In a child it is the handler RunInChild
    // saved, and handlers joined later run ahead of it.
    ExitHandlerChain = BaseHandler;
    ClearBlockTable();
    LineCount = 0;
    LinesRead = 0;
    MaxLines = LineLimit;
    // Handle 0 means conventional mode, which StoredLines goes by too.
    XmsHandle = 0;
    ArenaSize = ArenaNext = 0;
    SortColumn = 1;
    IgnoreCase = Descending = TrimWhitespace = KeyTransform = FastMode = false;
    StatsEnabled = XmsAllowed = true;
    AssignConsoleDevice(ConsoleText);
    RewriteFile(ConsoleText);
}

void OpenStreams(const std::string& input, const std::string& output, bool createOutput) {
    InputName = Cs(input);
    OutputName = Cs(output);
    AssignFile(InputText, InputName);
    SetTextBuf(InputText, TextBuffer, TextBufferSize);
    ResetFile(InputText);
    if (output.empty()) {
        AssignConsoleDevice(OutputText);
        RewriteFile(OutputText);
    } else {
        AssignFile(OutputText, OutputName);
        if (createOutput) RewriteFile(OutputText);
    }
}

ChildRun RunInChild(const std::function<void()>& body) {
    ChildSetup setup;
    setup.probe = true;
    return RunForked([&] {
        BaseHandler = ExitHandlerChain;   // the probe: a fresh machine keeps it
        body();
    }, setup);
}

std::string DosLines(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l + "\r\n";
    return s;
}

std::vector<std::string> StoredLines() {
    std::vector<std::string> out;
    CountedString s{};
    for (std::int32_t n = 0; n < LineCount; ++n) {
        // The entry is a heap pointer in conventional mode and an arena offset in extended memory,
        // so the handle decides how it is read.
        LineRef ref = GetEntry(EntryCell(n));
        if (XmsHandle == 0) {
            const auto* p = reinterpret_cast<const CountedString*>(HeapPointer(ref));
            out.emplace_back(p->Text, p->Len);
        } else {
            Retstrxms(ref, s);
            out.push_back(Str(s));
        }
    }
    return out;
}
