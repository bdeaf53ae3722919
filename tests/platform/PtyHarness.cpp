// tests/platform/PtyHarness.cpp - a child on a pseudo terminal; its bytes rendered by
// /usr/bin/python3 with pyte.
#include "PtyHarness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Runs a scenario in a forked child on a pseudo terminal, plays the terminal's part from the
// parent, and turns the bytes the child sent into rows of text. RunOnPty notes the terminal
// settings, forks, then loops over the master side and the report pipe, answering cursor queries
// and typing the keys in order as their conditions come true. Once the child is reaped it notes
// the settings again, and Render feeds the preset text and the raw output to a Python script
// through temporary files. A shell command that cannot be started yields an empty string.
static std::string Run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The -g form is a single line, so the settings before and after a run can be compared as plain
// text once the line end is gone.
static std::string Stty(const char* tty) {
    std::string s = Run(std::string("stty -g < ") + tty + " 2>/dev/null");
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Prints the rows first and a CURSOR line last. The emulator counts from 0, so 1 is added to both
// numbers.
static const char RenderScript[] =
    "import sys, pyte\n"
    "cols, rows = int(sys.argv[2]), int(sys.argv[3])\n"
    "s = pyte.Screen(cols, rows)\n"
    "st = pyte.ByteStream(s)\n"
    "st.feed(open(sys.argv[1], 'rb').read())\n"
    "out = sys.stdout.buffer\n"
    "for line in s.display:\n"
    "    out.write((line.rstrip() + '\\n').encode('utf-8'))\n"
    "out.write(('CURSOR %d %d\\n' % (s.cursor.y + 1, s.cursor.x + 1)).encode())\n";

// On an early return the screen stays empty and the cursor stays at 0, 0, which no rendered screen
// gives.
static void Render(const std::string& bytes, const PtyOptions& o, PtyOutcome& r) {
    char data[] = "/tmp/vurn-pty-XXXXXX";
    int fd = mkstemp(data);
    if (fd < 0) return;
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) { close(fd); return; }
    close(fd);
    char script[] = "/tmp/vurn-pyte-XXXXXX";
    fd = mkstemp(script);
    if (fd < 0) return;
    if (write(fd, RenderScript, sizeof RenderScript - 1) < 0) { close(fd); return; }
    close(fd);
    std::string out = Run(std::string("/usr/bin/python3 ") + script + " " + data + " " +
                          std::to_string(o.Cols) + " " + std::to_string(o.Rows));
    unlink(data);
    unlink(script);
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t nl = out.find('\n', at);
        if (nl == std::string::npos) nl = out.size();
        std::string line = out.substr(at, nl - at);
        at = nl + 1;
        if (line.rfind("CURSOR ", 0) == 0) {
            std::sscanf(line.c_str() + 7, "%d %d", &r.CursorRow, &r.CursorCol);
            break;
        }
        r.Screen.push_back(line);
    }
}

PtyOutcome RunOnPty(void (*scenario)(int reportFd), const PtyOptions& o) {
    PtyOutcome r;
    int master = -1, slave = -1;
    char name[256];
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(o.Rows);
    ws.ws_col = static_cast<unsigned short>(o.Cols);
    if (openpty(&master, &slave, name, nullptr, &ws) != 0) return r;
    r.SttyBefore = Stty(name);
    int report[2];
    if (pipe(report) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        close(report[0]);
        // A process can take a controlling terminal only as a session leader that has none, so
        // this must come before TIOCSCTTY.
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        // If the slave already is one of 0 to 2, closing it would take away a standard stream.
        if (slave > 2) close(slave);
        if (o.Term) setenv("TERM", o.Term, 1);
        else unsetenv("TERM");
        scenario(report[1]);
        // _exit skips the exit handlers and stdio buffers copied from the parent by the fork.
        _exit(0);
    }
    // The parent's copies must go: the report pipe reaches its end only when no write end is open.
    close(slave);
    close(report[1]);

    auto start = std::chrono::steady_clock::now();
    std::size_t answered = 0, key = 0;
    bool masterOpen = true, reportOpen = true, exited = false;
    int status = 0;
    while (masterOpen || reportOpen) {
        // After 30 seconds the child is killed; the waitpid below the loop reaps it, and Status
        // becomes 128 + 9 = 137.
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
            kill(pid, SIGKILL);
            break;
        }
        // poll skips an entry whose descriptor is negative. The 20 ms limit lets keys and the
        // child's exit be checked even when nothing arrives.
        pollfd pf[2] = {{masterOpen ? master : -1, POLLIN, 0}, {reportOpen ? report[0] : -1, POLLIN, 0}};
        poll(pf, 2, 20);
        char buf[4096];
        if (masterOpen && (pf[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) r.Raw.append(buf, static_cast<std::size_t>(n));
            else if (n < 0 && errno == EINTR) {}
            else masterOpen = false;
        }
        if (reportOpen && (pf[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = read(report[0], buf, sizeof buf);
            if (n > 0) r.Report.append(buf, static_cast<std::size_t>(n));
            else reportOpen = false;
        }
        std::size_t q;
        // The search starts after the last query answered, not at the newest bytes, so a query
        // split between two reads is still found, and found once.
        while ((q = r.Raw.find("\033[6n", answered)) != std::string::npos) {
            answered = q + 4;
            ++r.Queries;
            if (o.Answer) {
                std::string a = "\033[" + std::to_string(o.AnswerRow) + ";" + std::to_string(o.AnswerCol) + "R";
                if (write(master, a.data(), a.size()) < 0) {}
            }
        }
        if (key < o.Keys.size()) {
            const PtyKey& k = o.Keys[key];
            // The whole output so far is searched, so text that came before an earlier key also
            // counts. At most one key is sent per pass.
            bool ready = k.WaitFor.empty() || r.Raw.find(k.WaitFor) != std::string::npos;
            if (ready && k.WaitSuspendOff) {
                termios t;
                ready = tcgetattr(master, &t) == 0 && t.c_cc[VSUSP] == _POSIX_VDISABLE;
            }
            if (ready) {
                if (k.PauseMs) usleep(static_cast<useconds_t>(k.PauseMs) * 1000);
                if (k.Signal) kill(pid, k.Signal);
                else if (write(master, k.Send.data(), k.Send.size()) < 0) {}
                ++key;
            }
        }
        if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
        // The child's end closes the report pipe; take what is left on the master.
        if (exited && !reportOpen) {
            for (;;) {
                pollfd p{master, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) break;
                ssize_t n = read(master, buf, sizeof buf);
                if (n <= 0) break;
                r.Raw.append(buf, static_cast<std::size_t>(n));
            }
            break;
        }
    }
    if (!exited) waitpid(pid, &status, 0);
    r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The master must still be open here, since the slave is opened again by its name.
    r.SttyAfter = Stty(name);
    close(master);
    close(report[0]);
    Render(o.Preset + r.Raw, o, r);
    return r;
}
