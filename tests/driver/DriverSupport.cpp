// tests/driver/DriverSupport.cpp - the driver suites' parse helper and child runner.
#include "DriverSupport.hpp"
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include "TestSupport.hpp"
#include "console/Streams.hpp"
#include "driver/CommandLine.hpp"
#include "platform/Crt.hpp"
#include "platform/Dos.hpp"
#include "platform/Memory.hpp"
#include "platform/Ports.hpp"
#include "platform/TextFile.hpp"
#include "platform/Xms.hpp"
#include "store/XmsDriver.hpp"

namespace {
int NoteFd = -1;
ExitHandler KeptA, KeptB, KeptC;
}

void ParseTail(const std::string& tail) {
    CountedString line = Cs(tail);
    TrimLine(line, line);
    AppendChar(line, ' ');
    ParseCommandLine(line);
}

void Note(const std::string& text) {
    if (NoteFd < 0) return;
    std::string s = text + "\n";
    const char* p = s.data();
    std::size_t n = s.size();
    while (n > 0) {
        ssize_t k = write(NoteFd, p, n);
        if (k <= 0) return;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
}

static void HandlerA() {
    ExitHandlerChain = KeptA;
    Note("A mode=" + std::to_string(TestTimerMode()) + " xms=" + std::to_string(TestXmsHandlesInUse()));
}
static void HandlerB() { ExitHandlerChain = KeptB; Note("B"); }
static void HandlerC() { ExitHandlerChain = KeptC; Note("C"); }

void JoinRecordingHandlers() {
    KeptA = ExitHandlerChain;
    ExitHandlerChain = HandlerA;
    KeptB = ExitHandlerChain;
    ExitHandlerChain = HandlerB;
    KeptC = ExitHandlerChain;
    ExitHandlerChain = HandlerC;
}

static void FreshMachine() {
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

ChildRun RunChild(const std::function<void()>& body, const std::string& input) {
    ChildRun r;
    char tmpl[] = "/tmp/vurn-driver-in-XXXXXX";
    int in = mkstemp(tmpl);
    if (in < 0) return r;
    unlink(tmpl);
    if (!input.empty() && write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        return r;
    lseek(in, 0, SEEK_SET);
    int out[2], notes[2];
    if (pipe(out) != 0 || pipe(notes) != 0) return r;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(in);
        close(out[0]);
        close(out[1]);
        close(notes[0]);
        NoteFd = notes[1];
        FreshMachine();
        body();
        _exit(199);
    }
    close(in);
    close(out[1]);
    close(notes[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {notes[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.screen, &r.notes};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) break;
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
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.exited = WIFEXITED(status);
    r.code = r.exited ? WEXITSTATUS(status) : -1;
    return r;
}

ChildRun RunProgram(const std::vector<std::string>& args, const std::string& input,
                    const std::function<void()>& before) {
    return RunChild([&] {
        std::vector<char*> argv;
        static char name[] = "vurn";
        argv.push_back(name);
        for (const std::string& a : args) argv.push_back(strdup(a.c_str()));
        argv.push_back(nullptr);
        if (before) before();
        VurnMain(static_cast<int>(args.size() + 1), argv.data());
    }, input);
}

ScratchDir::ScratchDir() {
    old = std::filesystem::current_path();
    char tmpl[] = "/tmp/vurn-driver-XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
    std::filesystem::current_path(path);
}

ScratchDir::~ScratchDir() {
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
