// tests/TestSupport.cpp - helpers shared by the in-process test suites.
#include "TestSupport.hpp"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include "console/Streams.hpp"
#include "driver/Driver.hpp"
#include "driver/Stop.hpp"
#include "platform/CrtKeyboard.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/DosFiles.hpp"
#include "platform/DosRewrite.hpp"
#include "platform/Memory.hpp"
#include "platform/Ports.hpp"
#include "platform/TextFile.hpp"
#include "platform/Xms.hpp"
#include "store/XmsDriver.hpp"

CountedString Cs(const std::string& s) { CountedString c{}; AssignText(c, s.data(), s.size()); return c; }
std::string Str(const CountedString& s) { return std::string(s.Text, s.Len); }
std::string TestPassword() { const char* p = std::getenv("VURN_TEST_PASSWORD"); return p ? p : ""; }

ScratchDir::ScratchDir(const std::string& tag) {
    old = std::filesystem::current_path();
    std::string tmpl = "/tmp/vurn-" + tag + "-XXXXXX";
    if (mkdtemp(tmpl.data())) {
        path = tmpl;
        std::filesystem::current_path(path);
    }
}

ScratchDir::~ScratchDir() {
    if (path.empty()) return;
    std::filesystem::current_path(old);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void ScratchDir::Put(const std::string& name, const std::string& data) const {
    std::ofstream f(path + "/" + name, std::ios::binary);
    f << data;
}

std::string ScratchDir::Get(const std::string& name) const {
    std::ifstream f(path + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

bool ScratchDir::Exists(const std::string& name) const {
    return std::filesystem::exists(path + "/" + name);
}

std::vector<std::string> ScratchDir::Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

void FreshStandIns() {
    TestDosReset();
    TestCrtReset();
    TestResetTextFiles();
    TestTimerReset();
    TestResetHeap();
    TestXmsReset(VURN_XMS_KB);
    XmsEntry = 0;
    ExitHandlerChain = nullptr;
    InputText = TextFile{};
    OutputText = TextFile{};
    ConsoleText = TextFile{};
}

void RunVurnMain(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    static char name[] = "vurn";
    argv.push_back(name);
    for (const std::string& a : args) argv.push_back(strdup(a.c_str()));   // kept for the run
    argv.push_back(nullptr);
    VurnMain(static_cast<int>(args.size() + 1), argv.data());
}

void StartDosWithoutArguments() {
    static char name[] = "vurn";
    static char* argv[] = {name, nullptr};
    DosStart(1, argv);
}

// Numbers, comma separated.
template <class Number>
static std::string ListOf(const Number* values, unsigned n) {
    std::string s;
    for (unsigned k = 0; k < n; ++k) {
        if (k) s += ',';
        s += std::to_string(values[k]);
    }
    return s;
}

std::string TimerModeList() {
    unsigned n = 0;
    const std::uint8_t* modes = TestTimerModes(n);
    return ListOf(modes, n);
}

std::string CapturedConsole() {
    std::uint32_t n = 0;
    const char* p = TestCrtOutput(n);
    return std::string(p ? p : "", n);
}

namespace {
int ParentFd = -1;                 // inside a child: the pipe records go to
enum RecordTag : char { NoteTag = 'N', ProbeTag = 'P', ReturnedTag = 'R' };
}

// A record: its tag, its length in four bytes, then its bytes.
static void SendRecord(RecordTag tag, const std::string& text) {
    if (ParentFd < 0) return;
    std::string record(1, static_cast<char>(tag));
    std::uint32_t len = static_cast<std::uint32_t>(text.size());
    record.append(reinterpret_cast<const char*>(&len), 4);
    record += text;
    const char* p = record.data();
    std::size_t n = record.size();
    while (n > 0) {
        ssize_t k = write(ParentFd, p, n);
        if (k <= 0) return;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
}

void Note(const std::string& text) { SendRecord(NoteTag, text + "\n"); }

// The probe's fields, one per line, the XMS records last as raw bytes.
static void StopProbeHandler() {
    ExitHandlerChain = nullptr;
    const std::string console = CapturedConsole();
    unsigned waits = 0;
    const std::uint16_t* w = TestCrtWaits(waits);
    unsigned records = 0;
    const XmsRecord* xms = TestXmsRecords(records);
    std::string s = std::to_string(TestXmsHandlesInUse()) + "\n" + TimerModeList() + "\n" +
                    std::to_string(TestTimerMode()) + "\n" + ListOf(w, waits) + "\n" +
                    std::to_string(console.size()) + "\n" + console;
    s.append(reinterpret_cast<const char*>(xms), sizeof(XmsRecord) * records);
    SendRecord(ProbeTag, s);
}

static std::string TakeLine(const std::string& s, std::size_t& at) {
    std::size_t end = s.find('\n', at);
    if (end == std::string::npos) end = s.size();
    std::string line = s.substr(at, end - at);
    at = end + 1;
    return line;
}

static StopProbe ReadProbe(const std::string& s) {
    StopProbe p;
    p.ran = true;
    std::size_t at = 0;
    p.xmsHandlesInUse = static_cast<unsigned>(std::stoul(TakeLine(s, at)));
    p.timerModes = TakeLine(s, at);
    p.timerMode = std::stoi(TakeLine(s, at));
    p.waits = TakeLine(s, at);
    std::size_t n = std::stoul(TakeLine(s, at));
    p.console = s.substr(at, n);
    at += n;
    p.xms.resize((s.size() - at) / sizeof(XmsRecord));
    if (!p.xms.empty()) std::memcpy(p.xms.data(), s.data() + at, p.xms.size() * sizeof(XmsRecord));
    return p;
}

// The records the child sent, into the run's notes, probe and return flag.
static void ReadRecords(const std::string& sent, ChildRun& r) {
    std::size_t at = 0;
    while (sent.size() - at >= 5) {
        std::uint32_t len = 0;
        std::memcpy(&len, sent.data() + at + 1, 4);
        if (sent.size() - at - 5 < len) break;
        std::string text = sent.substr(at + 5, len);
        switch (sent[at]) {
        case NoteTag: r.notes += text; break;
        case ProbeTag: r.stop = ReadProbe(text); break;
        case ReturnedTag: r.returned = true; break;
        }
        at += 5 + len;
    }
}

// Standard input for the child as the setup asks; -1 when it could not be made.
static int OpenChildInput(const ChildSetup& setup) {
    if (setup.input == ChildInput::Null) return open("/dev/null", O_RDONLY);
    char tmpl[] = "/tmp/vurn-input-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return -1;
    unlink(tmpl);
    const std::string& text = setup.inputText;
    if (!text.empty() && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(fd);
        return -1;
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// The text on the screen comes before what the child does next (a pause, a read):
// the break is sent once the child sleeps there, not while it is still writing.
static void WaitUntilAsleep(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    for (int tries = 0; tries < 500; ++tries) {
        std::ifstream stat(path);
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size()) return;
        if (text[close + 2] == 'S') return;
        usleep(10000);
    }
}

ChildRun RunForked(const std::function<void()>& body, const ChildSetup& setup) {
    ChildRun r;
    std::string records;           // what the child sent, read as it comes
    int in = -1;
    if (setup.input != ChildInput::Inherited && (in = OpenChildInput(setup)) < 0) {
        ADD_FAILURE() << "no standard input for the child";
        return r;
    }
    int screen[2] = {-1, -1}, sent[2] = {-1, -1};
    if ((setup.captureScreen && pipe(screen) != 0) || pipe(sent) != 0) {
        ADD_FAILURE() << "no pipe for the child";
        return r;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (in >= 0) {
            dup2(in, 0);
            close(in);
        }
        if (setup.captureScreen) {
            dup2(screen[1], 1);
            dup2(screen[1], 2);
            close(screen[0]);
            close(screen[1]);
        }
        close(sent[0]);
        ParentFd = sent[1];
        if (setup.fresh) FreshStandIns();
        if (setup.probe) ExitHandlerChain = StopProbeHandler;
        body();
        SendRecord(ReturnedTag, "");
        StopProgram(0);
    }
    if (in >= 0) close(in);
    if (setup.captureScreen) close(screen[1]);
    close(sent[1]);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point guard = Clock::now() + std::chrono::seconds(ChildGuardSeconds);
    pollfd fds[2] = {{screen[0], POLLIN, 0}, {sent[0], POLLIN, 0}};   // fd -1 is skipped
    std::string* sinks[2] = {&r.screen, &records};
    int open = setup.captureScreen ? 2 : 1;
    bool broken = false;
    Clock::time_point breakAt;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(guard - Clock::now()).count();
        int ready = left > 0 ? poll(fds, 2, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            if (ready == 0) r.timedOut = true;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            char buf[4096];
            ssize_t n = read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[k]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[k].fd);
                fds[k].fd = -1;
                --open;
            }
        }
        if (!setup.breakAfter.empty() && !broken && r.screen.find(setup.breakAfter) != std::string::npos) {
            broken = true;
            WaitUntilAsleep(pid);
            breakAt = Clock::now();
            kill(pid, SIGINT);
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    while (!r.timedOut && waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= guard) r.timedOut = true;
        else usleep(1000);
    }
    if (r.timedOut) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the child was still running after " << ChildGuardSeconds << " s: killed";
    }
    if (broken)
        r.msFromBreakToEnd = std::chrono::duration<double, std::milli>(Clock::now() - breakAt).count();
    r.exited = WIFEXITED(status);
    r.code = r.exited ? WEXITSTATUS(status) : -1;
    ReadRecords(records, r);
    return r;
}
