// tests/timing/TimerStopsTest.cpp - whole runs in forked children: whichever way the
// program stops, channel 0 went to mode 2 at start-up and is back in mode 3 at the end;
// a break during a debug pause ends the pause and the run at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include "TestSupport.hpp"
#include "console/Streams.hpp"
#include "driver/Driver.hpp"
#include "platform/Crt.hpp"
#include "platform/Dos.hpp"
#include "platform/Memory.hpp"
#include "platform/Ports.hpp"
#include "platform/TextFile.hpp"
#include "platform/Xms.hpp"
#include "store/XmsDriver.hpp"

namespace {

int NotesFd = -1;
ExitHandler KeptByRecorder;

// Joined before start-up, so it runs last: after the timer's own handler.
void TimerRecorder() {
    ExitHandlerChain = KeptByRecorder;
    unsigned n = 0;
    const std::uint8_t* modes = TestTimerModes(n);
    std::string s = "modes=";
    for (unsigned k = 0; k < n; ++k) {
        if (k) s += ',';
        s += std::to_string(modes[k]);
    }
    s += " now=" + std::to_string(TestTimerMode());
    unsigned w = 0;
    const std::uint16_t* waits = TestCrtWaits(w);
    s += " waits=";
    for (unsigned k = 0; k < w; ++k) {
        if (k) s += ',';
        s += std::to_string(waits[k]);
    }
    if (write(NotesFd, s.data(), s.size()) < 0) _exit(198);
}

struct WholeRun {
    int code = -1;
    std::string screen, notes;
    double msFromBreakToEnd = -1;
};

// Runs the program on the arguments in the current folder, standard input empty,
// standard output and error on one pipe (the screen is standard error). When
// breakAfter is given, a SIGINT goes to the child as soon as the screen shows it.
WholeRun RunWhole(const std::vector<std::string>& args, const std::function<void()>& script,
             const std::string& breakAfter = "") {
    WholeRun r;
    int out[2], notes[2];
    if (pipe(out) != 0 || pipe(notes) != 0) return r;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(notes[0]);
        NotesFd = notes[1];
        TestDosReset();
        TestCrtReset();
        TestResetTextFiles();
        TestTimerReset();
        TestResetHeap();
        TestXmsReset(VURN_XMS_KB);
        XmsEntry = 0;
        InputText = TextFile{};
        OutputText = TextFile{};
        ConsoleText = TextFile{};
        ExitHandlerChain = nullptr;
        KeptByRecorder = ExitHandlerChain;
        ExitHandlerChain = TimerRecorder;
        if (script) script();
        std::vector<char*> argv{const_cast<char*>("vurn")};
        for (const std::string& a : args) argv.push_back(strdup(a.c_str()));
        argv.push_back(nullptr);
        VurnMain(static_cast<int>(argv.size() - 1), argv.data());
    }
    close(out[1]);
    close(notes[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {notes[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.screen, &r.notes};
    bool broken = false;
    std::chrono::steady_clock::time_point breakAt;
    for (int open = 2; open > 0;) {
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
        if (!breakAfter.empty() && !broken && r.screen.find(breakAfter) != std::string::npos) {
            broken = true;
            breakAt = std::chrono::steady_clock::now();
            kill(pid, SIGINT);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (broken)
        r.msFromBreakToEnd =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - breakAt).count();
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class ScratchFolder {
public:
    ScratchFolder() {
        old = std::filesystem::current_path();
        char tmpl[] = "/tmp/vurn-timer-XXXXXX";
        if (mkdtemp(tmpl)) path = tmpl;
        std::filesystem::current_path(path);
    }
    ~ScratchFolder() {
        std::filesystem::current_path(old);
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    void Put(const std::string& name, const std::string& data) const {
        std::ofstream(path + "/" + name, std::ios::binary) << data;
    }
    std::string path, old;
};

std::string ManyLines(int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += "line " + std::to_string((k * 7919) % n) + "\r\n";
    return s;
}

}  // namespace

TEST(TimerAtTheStop, EveryStopPutsChannel0BackInMode3) {
    const std::string pw = TestPassword();
    ASSERT_FALSE(pw.empty());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        void (*script)();
        int code;
        const char* screen;
    };
    const Case cases[] = {
        {"normal end", {"IN.TXT", "OUT.TXT"}, nullptr, 0, "      Output file: OUT.TXT, 3 lines.\r\n"},
        {"normal end, no report", {"/N", "IN.TXT", "OUT.TXT"}, nullptr, 0, ""},
        {"no-sort request", {"/@-1=" + pw, "IN.TXT", "OUT.TXT"}, nullptr, 0, "Output file: OUT.TXT"},
        {"help screen", {"/H"}, nullptr, 0, "Switches for VURN"},
        {"invalid switch", {"/$"}, nullptr, 1, "Error: switch $ is not valid\r\n"},
        {"input missing", {"NONE.TXT"}, nullptr, 2, "Cannot open input file NONE.TXT 2\r\n"},
        {"output cannot be created", {"IN.TXT", "NODIR\\OUT.TXT"}, nullptr, 3, "Cannot create NODIR\\OUT.TXT 3\r\n"},
        {"output write fails", {"IN.TXT", "\\dev\\full"}, nullptr, 101, "Cannot write \\DEV\\FULL 101\r\n"},
        {"heap too small", {"/X-", "BIG.TXT"}, [] { TestSetHeapSize(40000); }, 203,
         "Unloading TSRs may recover enough memory for you to sort this file.\r\n"},
        {"fatal error while storing", {"IN.TXT", "OUT.TXT"}, [] { TestXmsFailNextMove(0xA3, 1); }, 255,
         "Fatal error:  Putstrxms 163\r\n"},
        {"break", {"IN.TXT", "OUT.TXT"}, [] { TestNoteBreak(); }, 255, "^C\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder dir;
        dir.Put("IN.TXT", "pear\r\napple\r\nfig\r\n");
        dir.Put("BIG.TXT", ManyLines(4000));
        WholeRun r = RunWhole(c.args, c.script);
        EXPECT_EQ(r.code, c.code) << r.screen;
        EXPECT_NE(r.screen.find(c.screen), std::string::npos) << r.screen;
        EXPECT_EQ(r.notes, "modes=2,3 now=3 waits=");
    }
}

TEST(TimerAtTheStop, ABreakDuringADebugPauseEndsTheRunAtOnce) {
    const std::string pw = TestPassword();
    ASSERT_FALSE(pw.empty());
    ScratchFolder dir;
    dir.Put("IN.TXT", "pear\r\napple\r\nfig\r\n");
    // A pause of a minute after the first trace line; the break comes during it.
    WholeRun r = RunWhole({"/@60000=" + pw, "IN.TXT", "OUT.TXT"}, nullptr, "   SP 15344\r\n");
    EXPECT_EQ(r.code, 255) << r.screen;
    EXPECT_NE(r.screen.find("   SP 15344\r\n^C\r\n"), std::string::npos) << r.screen;
    EXPECT_EQ(r.screen.find("   SP 15328"), std::string::npos) << "no call after the break";
    EXPECT_EQ(r.screen.find("Sort time"), std::string::npos) << r.screen;
    EXPECT_EQ(r.notes, "modes=2,3 now=3 waits=60000");
    // Not a measure of speed: the pause was cut short rather than sat out.
    EXPECT_LT(r.msFromBreakToEnd, 30000.0);
}
