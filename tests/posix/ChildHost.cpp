// tests/posix/ChildHost.cpp - the POSIX half of the test helpers: a folder under /tmp,
// and a forked child whose records come back over a pipe.
#include "ChildHost.hpp"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace {
// While this is -1, SendToParent does nothing, so the same test code can also run outside a child.
int ParentFd = -1;                 // inside a child: the pipe records go to
}

std::string MakeScratchFolder(const std::string& tag) {
    std::string tmpl = "/tmp/vurn-" + tag + "-XXXXXX";
    // mkdtemp fills in the X characters in place, so tmpl then holds the real folder name. An
    // empty string tells the caller that it failed.
    return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

bool OpenPipe(int fds[2]) { return pipe(fds) == 0; }

void SendToParent(const char* p, std::size_t n) {
    if (ParentFd < 0) return;
    // write may accept only part of the data, so the pointer and the count advance by what was
    // taken until nothing is left.
    while (n > 0) {
        ssize_t k = write(ParentFd, p, n);
        if (k <= 0) return;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
}

// Standard input for the child as the setup asks; -1 when it could not be made.
static int OpenChildInput(const ChildSetup& setup) {
    if (setup.input == ChildInput::Null) return open("/dev/null", O_RDONLY);
    char tmpl[] = "/tmp/vurn-input-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return -1;
    // The file lives on through its open descriptor and disappears once the last one is closed, so
    // nothing needs cleaning up, even after a killed child.
    unlink(tmpl);
    const std::string& text = setup.inputText;
    if (!text.empty() && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(fd);
        return -1;
    }
    // Writing left the position at the end of the text; without this the child would read end of
    // file at once.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// The text on the screen comes before what the child does next (a pause, a read):
// the break is sent once the child sleeps there, not while it is still writing.
static void WaitUntilAsleep(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    // Waits at most 500 times 10 ms, about 5 s, then returns so that the break is sent anyway.
    for (int tries = 0; tries < 500; ++tries) {
        std::ifstream stat(path);
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The process name stands in parentheses and may itself contain spaces or parentheses, so
        // only the last one reliably ends it. The state letter follows after one space.
        std::size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size()) return;
        if (text[close + 2] == 'S') return;
        usleep(10000);
    }
}

// Forks, runs body in the child, and collects screen text and records over two pipes until both
// close. One deadline covers the reading and the wait for the exit; a child that passes it is
// killed and the test fails.
ChildEnd RunChildProcess(const std::function<void()>& body, const ChildSetup& setup) {
    ChildEnd r;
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
    // Text still buffered at the fork would be copied into the child and could be written twice.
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
        body();
    }
    if (in >= 0) close(in);
    if (setup.captureScreen) close(screen[1]);
    // The parent has to give up its write ends, or the pipes would never report end of file and
    // the loop would run until the deadline.
    close(sent[1]);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point guard = Clock::now() + std::chrono::seconds(ChildGuardSeconds);
    pollfd fds[2] = {{screen[0], POLLIN, 0}, {sent[0], POLLIN, 0}};   // fd -1 is skipped
    std::string* sinks[2] = {&r.screen, &r.sent};
    int open = setup.captureScreen ? 2 : 1;
    bool broken = false;
    Clock::time_point breakAt;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(guard - Clock::now()).count();
        int ready = left > 0 ? poll(fds, 2, static_cast<int>(left)) : 0;
        // The time left is worked out afresh on each round, so interrupted polls don't extend the
        // deadline.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            if (ready == 0) r.timedOut = true;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            // A hang-up also sets revents; the read then returns 0 and the pipe is closed and
            // counted off.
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
        // Searches everything collected so far, because the awaited text may arrive split over two
        // reads. The flag keeps the break to a single signal.
        if (!setup.breakAfter.empty() && !broken && r.screen.find(setup.breakAfter) != std::string::npos) {
            broken = true;
            WaitUntilAsleep(pid);
            // Taken after the wait, so the measured time covers only the child's reaction to the
            // break.
            breakAt = Clock::now();
            kill(pid, SIGINT);
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    // Closed pipes don't prove that the child has ended, so its exit is polled under the same
    // deadline.
    while (!r.timedOut && waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= guard) r.timedOut = true;
        else usleep(1000);
    }
    if (r.timedOut) {
        kill(pid, SIGKILL);
        // SIGKILL can't be caught, so this blocking wait ends soon and leaves no zombie behind.
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the child was still running after " << ChildGuardSeconds << " s: killed";
    }
    if (broken)
        r.msFromBreakToEnd = std::chrono::duration<double, std::milli>(Clock::now() - breakAt).count();
    r.exited = WIFEXITED(status);
    // A child ended by a signal has no exit code and is reported as -1.
    r.code = r.exited ? WEXITSTATUS(status) : -1;
    return r;
}
