// tests/store/StoreFixture.cpp - the shared set-up of the store suites.
#include "StoreFixture.hpp"
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include "TestSupport.hpp"
#include "console/Streams.hpp"
#include "driver/CommandLine.hpp"
#include "driver/Driver.hpp"
#include "driver/Options.hpp"
#include "platform/Crt.hpp"
#include "platform/Dos.hpp"
#include "platform/Memory.hpp"
#include "platform/TextFile.hpp"
#include "store/LineStore.hpp"
#include "store/XmsDriver.hpp"
#include "store/XmsStore.hpp"

namespace fs = std::filesystem;

void StoreTest::SetUp() {
    oldDir = fs::current_path();
    char tmpl[] = "/tmp/vurn-store-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::current_path(dir);
}

void StoreTest::TearDown() {
    ExitHandlerChain = nullptr;
    TestCrtCaptureOutput(false);
    TestResetTextFiles();
    TestResetHeap();
    fs::current_path(oldDir);
    fs::remove_all(dir);
}

void StoreTest::Put(const std::string& name, const std::string& data) {
    std::ofstream out(name, std::ios::binary);
    out << data;
}

std::string StoreTest::Get(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool StoreTest::Exists(const std::string& name) { return fs::exists(name); }

namespace {
ExitHandler BaseHandler;           // the chain's start: the reporter inside a child
}

void StartMachine(const Machine& m) {
    TestSetHeapSize(m.heapBytes);
    TestXmsReset(m.xmsKB);
    XmsDetect();
    TestResetTextFiles();
    TestDosReset();
    TestCrtReset();
    TestCrtCaptureOutput(true);
    ExitHandlerChain = BaseHandler;
    ClearBlockTable();
    LineCount = 0;
    LinesRead = 0;
    MaxLines = 819200;
    XmsHandle = 0;
    ArenaSize = ArenaNext = 0;
    SortColumn = 1;
    IgnoreCase = Descending = TrimWhitespace = KeyTransform = FastMode = false;
    StatsEnabled = true;
    for (SwitchEntry& e : SwitchTable) e = SwitchEntry{};   // no switch given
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

std::string CapturedConsole() {
    std::uint32_t n = 0;
    const char* p = TestCrtOutput(n);
    return std::string(p ? p : "", n);
}

namespace {
int ReportFd = -1;
std::string* Notes;                // the child's notes (test code: heap allocated)
}

void ChildNote(const std::string& text) {
    if (Notes) *Notes += text;
}

static void WriteAll(int fd, const void* p, std::size_t n) {
    const char* b = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t k = write(fd, b, n);
        if (k <= 0) return;
        b += k;
        n -= static_cast<std::size_t>(k);
    }
}

// The oldest member of the chain: every handler of the program has run by now.
static void ReportAtExit() {
    ExitHandlerChain = nullptr;
    std::string console = CapturedConsole();
    std::uint32_t n = static_cast<std::uint32_t>(console.size());
    WriteAll(ReportFd, &n, 4);
    WriteAll(ReportFd, console.data(), n);
    unsigned count = 0;
    const XmsRecord* records = TestXmsRecords(count);
    std::uint32_t c = count;
    WriteAll(ReportFd, &c, 4);
    WriteAll(ReportFd, records, sizeof(XmsRecord) * count);
    std::uint32_t inUse = TestXmsHandlesInUse();
    WriteAll(ReportFd, &inUse, 4);
    std::uint32_t k = Notes ? static_cast<std::uint32_t>(Notes->size()) : 0;
    WriteAll(ReportFd, &k, 4);
    if (k > 0) WriteAll(ReportFd, Notes->data(), k);
    close(ReportFd);
}

ChildResult RunInChild(const std::function<void()>& body) {
    ChildResult r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        ReportFd = fds[1];
        Notes = new std::string;
        BaseHandler = ReportAtExit;
        ExitHandlerChain = ReportAtExit;
        body();
        StopProgram(0);
    }
    close(fds[1]);
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t k = read(fds[0], buf, sizeof buf);
        if (k <= 0) break;
        data.append(buf, static_cast<std::size_t>(k));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exited = WIFEXITED(status);
    r.code = r.exited ? WEXITSTATUS(status) : -1;
    std::size_t at = 0;
    auto take = [&](void* to, std::size_t n) {
        if (at + n > data.size()) return false;
        std::memcpy(to, data.data() + at, n);
        at += n;
        return true;
    };
    std::uint32_t n = 0;
    if (!take(&n, 4) || at + n > data.size()) return r;
    r.console.assign(data.data() + at, n);
    at += n;
    std::uint32_t c = 0;
    if (!take(&c, 4)) return r;
    r.xms.resize(c);
    if (c > 0 && !take(r.xms.data(), sizeof(XmsRecord) * c)) return r;
    std::uint32_t inUse = 0;
    if (!take(&inUse, 4)) return r;
    r.handlesInUse = inUse;
    std::uint32_t k = 0;
    if (!take(&k, 4) || at + k > data.size()) return r;
    r.notes.assign(data.data() + at, k);
    r.reported = true;
    return r;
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
