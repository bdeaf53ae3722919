// tests/platform/DosTest.cpp - the DOS stand-in on a POSIX host: name rules, error codes,
// handles, breaks and the safe rewrite where they meet POSIX itself (signals, fork,
// flock, modes, users). The rules of every host are in DosRulesTest.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "DosHandlesSupport.hpp"
#include "platform/CrtKeyboard.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/DosEnd.hpp"
#include "platform/DosFiles.hpp"
#include "platform/DosNames.hpp"
#include "platform/DosProcess.hpp"
#include "platform/DosRewrite.hpp"

namespace fs = std::filesystem;

namespace {
// Entries of the directory whose names start with the new-file prefix.
int NewFilesIn(const fs::path& dir) {
    // Searching backwards from position 0 can match only at the start of the name, which makes the
    // rfind below a prefix test.
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(".vurn-", 0) == 0) ++n;
    return n;
}

// Runs each test in a fresh directory of its own, made the current one because most names under
// test are relative. State of the DOS side is reset before and after.
class Dos : public testing::Test {
protected:
    fs::path dir, home;
    void SetUp() override {
        TestDosReset();
        char tmpl[] = "/tmp/vurn-dos-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // mkdtemp makes the directory for its owner alone; the child that AsNobody runs under
        // another user must be able to pass through it.
        chmod(tmpl, 0755);
        home = fs::current_path();
        fs::current_path(dir);
        Arguments({});
    }
    void TearDown() override {
        TestDosReset();
        // Leave the directory before deleting it: the next SetUp asks for the current path, which
        // fails once that directory is gone.
        fs::current_path(home);
        std::error_code ec;
        // A test may leave a folder without write permission, and its entries could then not be
        // deleted by an ordinary user. The loop opens up each folder it meets before the iterator
        // steps into it. Errors go into ec, so that cleaning up does not throw.
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        for (const auto& e : fs::recursive_directory_iterator(dir, ec))
            if (e.is_directory(ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }
};

// Runs f as an unprivileged user in a child; its exit code is f's result.
int AsNobody(int (*f)(const char*), const char* arg) {
    // Permission checks mean nothing to root, so the check runs in a child that gives root up;
    // started by an ordinary user, the child stays that user. Results 250 and 251 are taken: the
    // first says that the change of user failed, the second that the child did not exit normally.
    pid_t pid = fork();
    if (pid == 0) {
        // Groups go first, then the group id, then the user id: once the user id is dropped, the
        // process may no longer change the others.
        if (geteuid() == 0 && (setgroups(0, nullptr), setresgid(65534, 65534, 65534) != 0 ||
                               setresuid(65534, 65534, 65534) != 0))
            _exit(250);
        // _exit keeps the child from running the test program's own exit handlers and flushing its
        // buffers a second time.
        _exit(f(arg));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 251;
}
}

// ---- names ---------------------------------------------------------------------------

TEST_F(Dos, TypedSpellingFirstThenAnyCase) {
    fs::create_directory("Sub");
    WriteAll("Sub/inner.txt", "inner");
    WriteAll("Data.txt", "typed");
    WriteAll("DATA.TXT", "upper");
    WriteAll("lower.txt", "lower");
    std::uint16_t h = 0;
    ASSERT_EQ(Open("LOWER.TXT", h), 0);
    EXPECT_EQ(ReadHandle(h), "lower");
    DosClose(h);
    // The search works on each part of the path: SUB finds Sub, then INNER.TXT finds inner.txt
    // inside it.
    ASSERT_EQ(Open("SUB\\INNER.TXT", h), 0);
    EXPECT_EQ(ReadHandle(h), "inner");
    DosClose(h);
    // "data.TXT" as typed does not exist, and two entries match it without regard to case.
    EXPECT_EQ(Open("data.TXT", h), 2);
    ASSERT_EQ(Open("Data.txt", h), 0);   // the typed spelling wins over the other match
    EXPECT_EQ(ReadHandle(h), "typed");
    DosClose(h);
    // Other arguments of that spelling do not change which file a name is.
    Arguments({"/I", "Data.txt", "data.TXT", "DATA.TXT"});
    ASSERT_EQ(Open("DATA.TXT", h), 0);
    EXPECT_EQ(ReadHandle(h), "upper");
    DosClose(h);

    ASSERT_EQ(Create("Sub\\NewOut.Txt", h), 0);
    EXPECT_EQ(WriteHandle(h, "new"), 0);
    DosClose(h);
    EXPECT_EQ(ReadAll("Sub/NewOut.Txt"), "new");   // created in the spelling typed
    EXPECT_FALSE(fs::exists("Sub/NEWOUT.TXT"));
}

TEST_F(Dos, CreateEmptiesAndKeepsModeNewFileGetsUmaskMode) {
    WriteAll("keep.txt", "old content");
    chmod("keep.txt", 0604);
    // The umask takes bits from a new file only: 0666 without 027 leaves 0640 for FRESH.TXT, while
    // the existing file is emptied and keeps its 0604. It belongs to the whole process, so it is
    // put back once both files are made.
    mode_t old = umask(027);
    std::uint16_t h = 0;
    ASSERT_EQ(Create("KEEP.TXT", h), 0);
    DosClose(h);
    ASSERT_EQ(Create("FRESH.TXT", h), 0);
    DosClose(h);
    umask(old);
    struct stat st;
    ASSERT_EQ(stat("keep.txt", &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);
    ASSERT_EQ(stat("FRESH.TXT", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A kept file emptied by its first write is written over from its start and cut where
// the writes ended, whatever ends it: its close, or the end of the process with the
// file still open (a stop, a break no handler took). A file that grew keeps all it got.
TEST_F(Dos, KeptFileEmptiedEndsWhereItsWritesEnded) {
    struct Case { const char* what; const char* old; const char* written; int end; };
    enum { Closed, Exited, BreakWithoutHandler };
    const Case cases[] = {
        {"closed, old bytes longer", "old bytes, many more of them", "new", Closed},
        {"closed, old bytes shorter", "ab", "new text", Closed},
        {"closed, nothing written", "old bytes", "", Closed},
        {"the process ended with it open", "old bytes, many more of them", "new", Exited},
        {"a break ended the process", "old bytes, many more of them", "new", BreakWithoutHandler},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll("OUT.TXT", c.old);
        auto body = [&c] {
            std::uint16_t h = 0;
            bool kept = false;
            if (DosCreateKeeping(Cs("OUT.TXT"), h, kept) != 0 || !kept) _exit(10);
            if (ReadAll("OUT.TXT") != c.old) _exit(11);         // nothing emptied at the open
            if (DosEmptyFile(h) != 0 || WriteHandle(h, c.written) != 0) _exit(12);
            if (c.end == Closed) _exit(DosClose(h) == 0 ? 0 : 13);
            if (c.end == Exited) DosExit(7);
            DosSetCtrlCHandler(nullptr);   // DOS takes the break itself: 4Ch with 255
            TestNoteBreak();
            DosCheckBreak();
            _exit(14);
        };
        EXPECT_EXIT(body(), testing::ExitedWithCode(c.end == Closed ? 0 : c.end == Exited ? 7 : 255), "");
        EXPECT_EQ(ReadAll("OUT.TXT"), c.written);
    }
}

// ---- handles and error codes -----------------------------------------------------

TEST_F(Dos, HostErrorsBecomeDosCodes) {
    std::uint16_t h = 0;
    // The Linux device /dev/full opens normally and fails writes with "no space left", which gives
    // a disk-full error without filling a disk.
    ASSERT_EQ(Create("\\dev\\full", h), 0);
    EXPECT_EQ(WriteHandle(h, "no room"), DosDiskFull);
    // A broken pipe leaves as the same code, disk full; this flag is what tells the two apart.
    EXPECT_FALSE(DosBrokenPipe());
    std::uint16_t info = 0;
    EXPECT_EQ(DosDeviceInfo(h, info), 0);
    EXPECT_EQ(info, DevCharacter);           // a character device, not the console
    DosClose(h);

    WriteAll("f.txt", "data");
    ASSERT_EQ(Open("F.TXT", h), 0);
    EXPECT_EQ(DosDeviceInfo(h, info), 0);
    EXPECT_EQ(info & DevCharacter, 0);       // a disk file
    char c;
    std::uint16_t n = 9;
    EXPECT_EQ(DosWrite(h, "x", 1, n), DosInvalidHandle);   // opened read-only: EBADF
    TestFailNextRead(DosReadFault);
    EXPECT_EQ(DosRead(h, &c, 1, n), DosReadFault);
    EXPECT_EQ(DosRead(h, &c, 1, n), 0);      // only the next one failed
    EXPECT_EQ(n, 1);
    DosClose(h);

    ASSERT_EQ(Create("OUT.TXT", h), 0);
    // The count is of writes that still succeed: a and b pass, c fails and leaves nothing in the
    // file, and d works again, hence "abd".
    TestFailWriteAfter(DosWriteFault, 2);
    EXPECT_EQ(WriteHandle(h, "a"), 0);
    EXPECT_EQ(WriteHandle(h, "b"), 0);
    EXPECT_EQ(WriteHandle(h, "c"), DosWriteFault);
    EXPECT_EQ(WriteHandle(h, "d"), 0);
    DosClose(h);
    EXPECT_EQ(ReadAll("OUT.TXT"), "abd");
}

TEST(DosProcess, BrokenPipeIsAWriteFailureNotASignal) {
    EXPECT_EXIT(([] {
        int p[2];
        if (pipe(p) != 0) _exit(10);
        // Standard output becomes a pipe whose reader is closed right after. Unless SIGPIPE is
        // ignored by the start, the write would kill the child, and the expected exit code 0 would
        // not be seen.
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        StartDosWithoutArguments();
        std::uint16_t done = 0;
        std::uint16_t code = DosWrite(1, "x", 1, done);
        _exit(code == DosDiskFull && DosBrokenPipe() ? 0 : 11);
    })(), testing::ExitedWithCode(0), "");
}

TEST(DosProcess, ClosedStandardHandlesStayClosedAndAreNotReused) {
    EXPECT_EXIT(([] {
        // The system hands out the lowest free descriptor, so a file opened later could otherwise
        // become descriptor 0 or 2 and take what is meant for standard input or the screen. The
        // start must therefore occupy both numbers while the handles themselves stay invalid.
        close(0);
        close(2);
        StartDosWithoutArguments();
        std::uint16_t info = 0, got = 0;
        char c;
        if (DosRead(0, &c, 1, got) != DosInvalidHandle) _exit(11);
        if (DosDeviceInfo(0, info) != DosInvalidHandle) _exit(12);
        if (DosWrite(2, "x", 1, got) != DosInvalidHandle) _exit(13);
        if (fcntl(0, F_GETFD) == -1 || fcntl(2, F_GETFD) == -1) _exit(14);   // held, not free
        std::uint16_t h = 0;
        if (DosOpen(Cs("/dev/null"), h) != 0) _exit(15);
        _exit(0);
    })(), testing::ExitedWithCode(0), "");
}

TEST(DosProcess, StandardHandlesAnswerDeviceInformation) {
    EXPECT_EXIT(([] {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        int p[2];
        if (pipe(p) != 0) _exit(10);
        dup2(p[1], 1);
        StartDosWithoutArguments();
        std::uint16_t in = 0, out = 0;
        if (DosDeviceInfo(0, in) != 0 || in != (DevCharacter | DevNull)) _exit(11);
        if (DosDeviceInfo(1, out) != 0 || (out & DevCharacter) != 0) _exit(12);   // a pipe
        char c;
        // Starts at 5 so that the 0 below can only come from the read, which is at the end of
        // /dev/null at once.
        std::uint16_t got = 5;
        if (DosRead(0, &c, 1, got) != 0 || got != 0) _exit(13);
        _exit(0);
    })(), testing::ExitedWithCode(0), "");
}

// ---- breaks --------------------------------------------------------------------------

namespace {
int BreaksTaken;
void CountBreak() { ++BreaksTaken; }
// 42 differs from the codes the children use for their own failures, so seeing it proves that the
// handler ran.
void ExitOnBreak() { DosExit(42); }
}

TEST_F(Dos, BreakTakenOnceWithEchoAndHandler) {
    BreaksTaken = 0;
    DosSetCtrlCHandler(CountBreak);
    TestCrtCaptureOutput(true);
    DosCheckBreak();
    EXPECT_EQ(BreaksTaken, 0);               // nothing noted
    TestNoteBreak();
    EXPECT_TRUE(DosBreakPending());
    DosCheckBreak();
    EXPECT_EQ(BreaksTaken, 1);
    // Taking a break also clears it: the next check calls no handler, and the echo appears once in
    // the output.
    EXPECT_FALSE(DosBreakPending());
    DosCheckBreak();
    EXPECT_EQ(BreaksTaken, 1);
    std::uint32_t n = 0;
    const char* out = TestCrtOutput(n);
    EXPECT_EQ(std::string(out, n), "^C\r\n");

    // Reads and writes take a pending break first.
    WriteAll("f.txt", "abc");
    std::uint16_t h = 0, got = 0;
    ASSERT_EQ(Open("F.TXT", h), 0);
    TestNoteBreak();
    char buf[4];
    // CountBreak returns, so the read goes on after the break and succeeds. The write further down
    // fails because the file is open for reading only, yet its break is taken all the same.
    EXPECT_EQ(DosRead(h, buf, 4, got), 0);
    EXPECT_EQ(BreaksTaken, 2);
    TestNoteBreak();
    EXPECT_EQ(DosWrite(h, buf, 1, got), DosInvalidHandle);
    EXPECT_EQ(BreaksTaken, 3);
    DosClose(h);

    // From here a noted break stays noted but no longer reaches the handler, so the count remains
    // 3.
    DosIgnoreBreaks();                       // from the stop on
    TestNoteBreak();
    DosCheckBreak();
    EXPECT_EQ(BreaksTaken, 3);
    TestCrtCaptureOutput(false);
}

TEST(DosProcess, SignalsAreOnlyNoted) {
    EXPECT_EXIT(([] {
        StartDosWithoutArguments();
        const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                            SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGXCPU, SIGRTMIN, SIGRTMIN + 5, SIGRTMAX};
        for (int s : sigs) {
            // Also checks the previous pass: the reset must have cleared its signal. A signal the
            // start did not catch would end the child by its default action at the raise.
            if (DosBreakPending()) _exit(10);
            raise(s);
            if (!DosBreakPending()) _exit(11);
            DosIgnoreBreaks();
            DosCheckBreak();                 // ignored: stays noted
            TestDosReset();
            StartDosWithoutArguments();
        }
        // These two must be ignored, not noted: they announce a failed write to a pipe or past the
        // file-size limit, and the write's own error code reports that.
        raise(SIGPIPE);
        raise(SIGXFSZ);
        _exit(0);
    })(), testing::ExitedWithCode(0), "");
}

namespace {
void StopAfterBreak() { DosExit(255); }

// The stop of a break: through the handler (as the run time's), or by DosExit itself.
[[noreturn]] void TakeBreakAndStop(bool handler) {
    // Without a handler DosCheckBreak has to stop the program by itself. Either way it must not
    // return, or the child ends with 11.
    if (handler) DosSetCtrlCHandler(StopAfterBreak);
    DosCheckBreak();
    _exit(11);
}
}

// Once the stop is done, a break that came from a signal ends the process by that
// signal, with its default action, even where the signal was blocked: the shell sees
// 128 + the signal. A break of no signal keeps the stop's code; so does the test
// build unless a test asks, so that forked runs see the stop path's own code.
TEST(DosProcess, ABreakFromASignalEndsTheProcessByIt) {
    struct Case { int sig; bool handler, blocked; };
    const Case cases[] = {{SIGINT, true, false}, {SIGTERM, false, false}, {SIGHUP, true, true},
                          {SIGUSR1, true, false}, {SIGALRM, false, true}, {SIGXCPU, true, false},
                          {SIGRTMIN + 1, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        EXPECT_EXIT(([c] {
            StartDosWithoutArguments();
            // Asks for the ending by signal, which the test build leaves off; the last case below
            // shows the plain code 255 without it.
            TestEndBySignal(true);
            raise(c.sig);
            // Blocked only after the raise, so the signal is noted first. The ending then has to
            // get past the block to let the signal kill the process.
            if (c.blocked) {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, c.sig);
                pthread_sigmask(SIG_BLOCK, &set, nullptr);
            }
            TakeBreakAndStop(c.handler);
        })(), testing::KilledBySignal(c.sig), "");
    }
    EXPECT_EXIT(([] {
        StartDosWithoutArguments();
        TestEndBySignal(true);
        // A break noted this way has no signal behind it, so the code of the stop, 255, remains.
        TestNoteBreak();
        TakeBreakAndStop(true);
    })(), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(([] {
        StartDosWithoutArguments();
        raise(SIGTERM);
        TakeBreakAndStop(true);
    })(), testing::ExitedWithCode(255), "") << "the test build keeps the stop's code";
}

// A signal that comes once the stop is under way is not taken as a break: the stop
// goes on as it would, and then the process ends by the signal.
TEST(DosProcess, ASignalDuringTheStopEndsTheProcessAfterIt) {
    EXPECT_EXIT(([] {
        StartDosWithoutArguments();
        TestEndBySignal(true);
        // Stands for a stop already under way. The signal is still noted, and although DosExit is
        // given 0 the process must end by SIGUSR2.
        DosIgnoreBreaks();
        raise(SIGUSR2);
        DosCheckBreak();                     // not taken
        if (!DosBreakPending()) _exit(10);
        DosExit(0);
    })(), testing::KilledBySignal(SIGUSR2), "");
}

namespace {
// The thread the child runs the call on, and a helper that acts once /proc shows that
// thread blocked in the call: its system call (read 0, write 1) is the event waited on.
struct Blocked {
    pthread_t thread;
    pid_t tid;
    long syscall;
};
// Call it on the thread that is going to block, since it records the calling thread. Two ids are
// needed: the kernel's for the path in /proc, the pthread one for sending the signal.
Blocked Caller(long syscall) { return {pthread_self(), static_cast<pid_t>(gettid()), syscall}; }

// The file starts with the number of the system call while the thread is blocked in one. For a
// running thread it holds a word instead, so reading a number fails and the answer is false, as it
// is when the file cannot be opened.
bool InSyscall(const Blocked& b) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(b.tid));
    std::ifstream f(path);
    long nr = -1;
    return (f >> nr) && nr == b.syscall;
}

// Looks again every millisecond and has no time limit, so it suits only a call that is sure to
// block.
void WaitUntilBlocked(const Blocked& b) {
    while (!InSyscall(b)) {
        timespec poll{0, 1000000};
        nanosleep(&poll, nullptr);
    }
}

struct SignalWhenBlocked {
    Blocked caller;
    int sig;
};
void* SignalOnceBlocked(void* arg) {
    const SignalWhenBlocked& s = *static_cast<SignalWhenBlocked*>(arg);
    WaitUntilBlocked(s.caller);
    // Sent to the one thread, not to the process: a signal taken by the helper thread would not
    // interrupt the blocked call.
    pthread_kill(s.caller.thread, s.sig);
    return nullptr;
}
// Must run on the thread that makes the blocking call, just before it. The record is static
// because the helper reads it after this function has returned; a second call in the same process
// would overwrite it.
void StartSignalWhenBlocked(long syscall, int sig) {
    static SignalWhenBlocked s;
    s = {Caller(syscall), sig};
    pthread_t t;
    if (pthread_create(&t, nullptr, SignalOnceBlocked, &s) != 0) _exit(30);
}

// Set in a signal handler on one thread and read by another, hence atomic.
std::atomic<int> Interrupted;
void NoteInterrupt(int) { Interrupted.store(1); }
}

TEST(DosProcess, BlockedReadTakesTheBreak) {
    EXPECT_EXIT(([] {
        int p[2];
        // The write end stays open in the child itself, so the read waits for data instead of
        // reporting the end.
        if (pipe(p) != 0) _exit(10);
        dup2(p[0], 0);
        StartDosWithoutArguments();
        DosSetCtrlCHandler(ExitOnBreak);
        StartSignalWhenBlocked(0, SIGINT);
        char buf[8];
        std::uint16_t got = 0;
        DosRead(0, buf, sizeof buf, got);   // blocks: no writer sends anything
        _exit(11);
    })(), testing::ExitedWithCode(42), "");
}

TEST(DosProcess, InterruptedReadIsRetriedWithoutBreak) {
    EXPECT_EXIT(([] {
        int p[2];
        if (pipe(p) != 0) _exit(10);
        dup2(p[0], 0);
        StartDosWithoutArguments();
        // Installed after the start, so that it replaces the handler that would note SIGUSR1 as a
        // break. The read is then interrupted with no break pending and has to be tried again.
        struct sigaction sa{};
        sa.sa_handler = NoteInterrupt;       // no SA_RESTART: the read returns EINTR
        sigaction(SIGUSR1, &sa, nullptr);
        // The signal once the read blocks; "late" once the read is blocked again
        // after the handler ran, that is, retried.
        static Blocked reader;
        static int writeEnd;
        // The thread function captures nothing, as pthread_create needs a plain function, so it
        // gets its data through statics. They are filled before the thread starts.
        reader = Caller(0);
        writeEnd = p[1];
        pthread_t t;
        if (pthread_create(&t, nullptr, [](void*) -> void* {
                WaitUntilBlocked(reader);
                pthread_kill(reader.thread, SIGUSR1);
                while (Interrupted.load() == 0) sched_yield();
                // Only after the handler has run does being blocked mean a second attempt; checked
                // earlier, it could still be the first read. The data is sent then, so a read that
                // was not retried cannot return "late".
                WaitUntilBlocked(reader);
                if (write(writeEnd, "late", 4) != 4) _exit(20);
                return nullptr;
            }, nullptr) != 0) _exit(30);
        char buf[8];
        std::uint16_t got = 0;
        std::uint16_t code = DosRead(0, buf, sizeof buf, got);
        _exit(code == 0 && got == 4 && std::memcmp(buf, "late", 4) == 0 ? 0 : 11);
    })(), testing::ExitedWithCode(0), "");
}

namespace {
// The stop after a break writes out what is left, as StopProgram's close does.
void FlushAndStop() {
    // Breaks are turned off first, so the final write does not start the stop again. That write
    // goes to the same full pipe and must give up, or DosExit is never reached.
    DosIgnoreBreaks();
    std::uint16_t done = 0;
    DosWrite(1, "rest", 4, done);
    DosExit(42);
}

// A pipe with its reader kept open and no room left: a blocking write to it waits.
int StalledPipe() {
    int p[2];
    if (pipe(p) != 0) _exit(10);
    // Non-blocking while it is filled, so the loop ends when the pipe is full instead of hanging.
    // Clearing the flag afterwards makes later writes wait. The read end is left open on purpose:
    // without a reader, writes would fail at once.
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    char block[4096] = {};
    while (write(p[1], block, sizeof block) > 0) {}
    fcntl(p[1], F_SETFL, 0);
    return p[1];
}
}

TEST(DosProcess, BreakAtAStalledReaderEndsTheRun) {
    // Output (and in the second case the screen too) goes to a pipe that nobody
    // empties; one signal must end the run, the stop's own writes included.
    for (bool screenStalled : {false, true}) {
        SCOPED_TRACE(screenStalled ? "screen on the stalled pipe" : "screen elsewhere");
        EXPECT_EXIT(([screenStalled] {
            alarm(20);                       // a hang ends the child by SIGALRM
            int out = StalledPipe();
            // The descriptors are in place before the start. In the second case the echo of the
            // break also meets the full pipe and must not hold up the stop.
            dup2(out, 1);
            if (screenStalled) dup2(out, 2);
            else dup2(open("/dev/null", O_WRONLY), 2);
            StartDosWithoutArguments();
            signal(SIGALRM, SIG_DFL);        // the guard's own signal is no break
            TestCrtReset();
            DosSetCtrlCHandler(FlushAndStop);
            // The signal is sent once the big write is seen waiting, so the break arrives inside
            // the call and not before it.
            StartSignalWhenBlocked(1, SIGTERM);
            static char lines[8192];
            std::memset(lines, 'x', sizeof lines);
            std::uint16_t done = 0;
            DosWrite(1, lines, sizeof lines, done);   // blocks until the break
            _exit(11);
        })(), testing::ExitedWithCode(42), "");
    }
}

TEST(DosProcess, InterruptedWriteDuringTheStopIsNotRetried) {
    EXPECT_EXIT(([] {
        alarm(20);
        int out = StalledPipe();
        dup2(out, 1);
        StartDosWithoutArguments();
        signal(SIGALRM, SIG_DFL);            // the guard's own signal is no break
        // With breaks ignored, the interruption runs no handler. The write has to return a write
        // fault; trying again would wait on the full pipe until the alarm kills the child.
        DosIgnoreBreaks();                   // a normal stop is under way
        StartSignalWhenBlocked(1, SIGINT);
        std::uint16_t done = 0;
        std::uint16_t code = DosWrite(1, "last", 4, done);
        _exit(code == DosWriteFault ? 0 : 11);
    })(), testing::ExitedWithCode(0), "");
}

// ---- same file and the safe rewrite ----------------------------------------------

// The file behind an open input, whatever name opened it and whatever name it is
// held against: CON reads standard input.
TEST_F(Dos, WhatAHandleReads) {
    fs::create_directory("sub");
    WriteAll("sub/a.txt", "a");
    WriteAll("b.txt", "b");
    // The hard link and the symbolic link lead to the same file as sub/a.txt, so the answer must
    // come from the file itself, not from comparing names. A missing name and a device match
    // nothing.
    fs::create_hard_link("sub/a.txt", "hard.txt");
    fs::create_symlink("sub/a.txt", "soft.txt");
    struct Case { const char* opened; const char* name; bool same; };
    const Case cases[] = {
        {"sub\\a.txt", "SUB\\..\\sub\\A.TXT", true},
        {"hard.txt", "sub\\a.txt", true},
        {"soft.txt", "SUB\\A.TXT", true},
        {"sub\\a.txt", "b.txt", false},
        {"sub\\a.txt", "missing.txt", false},
        {"NUL", "NUL", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.opened) + " / " + c.name);
        std::uint16_t h = 0;
        ASSERT_EQ(Open(c.opened, h), 0);
        EXPECT_EQ(DosReadsFile(h, Cs(c.name)), c.same);
        EXPECT_FALSE(DosReadsTerminal(h));
        DosClose(h);
    }
    EXPECT_EXIT(([] {
        // Standard input becomes b.txt before the start. CON opened for reading must then answer
        // for that file, just as handle 0 does, while the name CON itself stands for no file.
        int fd = open("b.txt", O_RDONLY);
        if (fd < 0 || dup2(fd, 0) < 0) _exit(10);
        StartDosWithoutArguments();
        std::uint16_t h = 0;
        if (DosOpen(Cs("CON"), h) != 0) _exit(11);
        if (!DosReadsFile(h, Cs("B.TXT")) || !DosReadsFile(0, Cs("b.txt"))) _exit(12);
        if (DosReadsFile(h, Cs("CON")) || DosReadsFile(h, Cs("sub\\a.txt"))) _exit(13);
        if (DosReadsTerminal(h) || !DosMoreOnDisk(h)) _exit(14);
        char c;
        std::uint16_t got = 0;
        // b.txt holds one byte. After reading it nothing more is on disk, and DosMoreOnDisk must
        // say so before a read has returned 0.
        if (DosRead(h, &c, 1, got) != 0 || got != 1 || DosMoreOnDisk(h)) _exit(15);   // read to the end
        _exit(0);
    })(), testing::ExitedWithCode(0), "");
}

TEST_F(Dos, ReplacementRenamedOverTheOriginalWhenComplete) {
    WriteAll("data.txt", "old\r\n");
    // A mode unlike the usual default shows at the end whether the new file took over the mode of
    // the original.
    chmod("data.txt", 0640);
    struct stat before;
    ASSERT_EQ(stat("data.txt", &before), 0);
    EXPECT_EQ(DosCheckWritable(Cs("DATA.TXT")), 0);
    std::uint16_t h = 0;
    ASSERT_EQ(DosCreateReplacement(Cs("DATA.TXT"), h), 0);
    EXPECT_GE(h, 5);
    EXPECT_EQ(WriteHandle(h, "new\r\n"), 0);
    EXPECT_EQ(ReadAll("data.txt"), "old\r\n");   // never emptied before the end
    // Until the commit, the text lives in a second file in the same folder; afterwards the count
    // must be back to 0.
    EXPECT_EQ(NewFilesIn(dir), 1);
    ASSERT_EQ(DosCommitReplacement(h), 0);
    EXPECT_EQ(ReadAll("data.txt"), "new\r\n");
    EXPECT_EQ(NewFilesIn(dir), 0);
    struct stat after;
    ASSERT_EQ(stat("data.txt", &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(DosClose(h), DosInvalidHandle);    // the commit closed it
    CountedString kept;
    EXPECT_FALSE(DosKeptReplacement(kept));
}

TEST_F(Dos, ReplacementThroughASymlinkReplacesTheTarget) {
    fs::create_directory("real");
    WriteAll("real/target.txt", "old");
    fs::create_symlink("real/target.txt", "link.txt");
    std::uint16_t h = 0;
    ASSERT_EQ(DosCreateReplacement(Cs("LINK.TXT"), h), 0);
    EXPECT_EQ(NewFilesIn(dir / "real"), 1);      // beside the target, on its file system
    EXPECT_EQ(WriteHandle(h, "new"), 0);
    ASSERT_EQ(DosCommitReplacement(h), 0);
    // The new file has to be renamed over the target; renaming it over link.txt would replace the
    // link and leave the target with its old text.
    EXPECT_TRUE(fs::is_symlink("link.txt"));
    EXPECT_EQ(ReadAll("real/target.txt"), "new");
    EXPECT_EQ(NewFilesIn(dir / "real"), 0);
}

TEST_F(Dos, ReplacementOfAHardLinkedFileCopiesBack) {
    WriteAll("a.txt", "old");
    // With two names on one file a rename would split them: a.txt would be new and b.txt would
    // stay old. The text is therefore copied into the existing file, which the unchanged inode
    // number and the link count of 2 confirm.
    fs::create_hard_link("a.txt", "b.txt");
    struct stat before;
    ASSERT_EQ(stat("a.txt", &before), 0);
    std::uint16_t h = 0;
    ASSERT_EQ(DosCreateReplacement(Cs("A.TXT"), h), 0);
    EXPECT_EQ(WriteHandle(h, "new!"), 0);
    ASSERT_EQ(DosCommitReplacement(h), 0);
    EXPECT_EQ(ReadAll("a.txt"), "new!");
    EXPECT_EQ(ReadAll("b.txt"), "new!");         // one file under both names still
    struct stat after;
    ASSERT_EQ(stat("a.txt", &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(NewFilesIn(dir), 0);
}

TEST_F(Dos, FailedCopyBackKeepsTheNewFile) {
    // The kept file is named with its folder's full path; where that path does not fit
    // a message, by its name alone (it lies beside the file).
    fs::path deep = dir / std::string(200, 'x') / std::string(100, 'y');
    // The two folder names and the slash between them add 301 characters. One name could not be
    // that long, as the usual limit is 255 bytes.
    fs::create_directories(deep);
    for (const fs::path& folder : {dir, deep}) {
        SCOPED_TRACE(folder.string().size());
        fs::current_path(folder);
        WriteAll("a.txt", "old");
        // The second link is what makes the commit copy back; without it the failure asked for
        // below would not come into play.
        fs::create_hard_link("a.txt", "b.txt");
        std::uint16_t h = 0;
        ASSERT_EQ(DosCreateReplacement(Cs("A.TXT"), h), 0);
        EXPECT_EQ(WriteHandle(h, "sorted"), 0);
        TestFailNextCopyBack(DosDiskFull);
        EXPECT_EQ(DosCommitReplacement(h), DosDiskFull);
        CountedString kept;
        ASSERT_TRUE(DosKeptReplacement(kept));
        // Works for both forms of the name, because the folder being tested is the current one.
        EXPECT_EQ(ReadAll(Str(kept)), "sorted");
        if (folder == dir)
            EXPECT_EQ(fs::path(Str(kept)).parent_path(), fs::canonical(dir));
        else
            EXPECT_EQ(Str(kept).rfind(".vurn-", 0), 0u) << Str(kept);
        EXPECT_EQ(ReadAll("a.txt"), "old");
        EXPECT_EQ(NewFilesIn(folder), 1);
    }
}

TEST_F(Dos, DiscardLeavesTheOriginalUntouched) {
    WriteAll("data.txt", "original");
    std::uint16_t h = 0;
    ASSERT_EQ(DosCreateReplacement(Cs("DATA.TXT"), h), 0);
    EXPECT_EQ(WriteHandle(h, "half"), 0);
    DosDiscardReplacement();
    EXPECT_EQ(ReadAll("data.txt"), "original");
    EXPECT_EQ(NewFilesIn(dir), 0);
    // The discard has closed the handle, so there is nothing left that this commit could put in
    // place.
    EXPECT_EQ(DosCommitReplacement(h), DosInvalidHandle);
    DosDiscardReplacement();                      // nothing left to discard
}

TEST_F(Dos, ExitRemovesAnUncommittedReplacement) {
    WriteAll("data.txt", "original");
    EXPECT_EXIT(([] {
        std::uint16_t h = 0;
        if (DosCreateReplacement(Cs("DATA.TXT"), h) != 0) _exit(10);
        // Leaves a new file half written when DosExit runs. The stop must remove it and still end
        // with the 7 it was given; the parent then looks at the folder.
        WriteHandle(h, "half");
        DosExit(7);
    })(), testing::ExitedWithCode(7), "");
    EXPECT_EQ(ReadAll("data.txt"), "original");
    EXPECT_EQ(NewFilesIn(dir), 0);
}

TEST_F(Dos, PlantedLinkAtTheNewFileNameIsNeverFollowed) {
    WriteAll("data.txt", "original");
    WriteAll("victim.txt", "victim");
    // Takes the exact name the next new file would get. Opening it without care would follow the
    // link and write the sorted text into victim.txt.
    fs::create_symlink(dir / "victim.txt", ".vurn-planted");
    TestSetNextReplacementSuffix("planted");
    std::uint16_t h = 0;
    ASSERT_EQ(DosCreateReplacement(Cs("DATA.TXT"), h), 0);   // another name is drawn
    EXPECT_EQ(WriteHandle(h, "sorted"), 0);
    ASSERT_EQ(DosCommitReplacement(h), 0);
    EXPECT_EQ(ReadAll("victim.txt"), "victim");
    EXPECT_TRUE(fs::is_symlink(".vurn-planted"));
    EXPECT_EQ(ReadAll("data.txt"), "sorted");
}

TEST_F(Dos, ReplacementOfDevicesAndMissingFilesFallsBack) {
    std::uint16_t h = 0;
    // This code only says that no new file can be used here, as for a device or a file that does
    // not exist yet. A missing folder or a directory given as a file keeps its ordinary error.
    EXPECT_EQ(DosCreateReplacement(Cs("NUL"), h), DosReplaceUnavailable);
    EXPECT_EQ(DosCreateReplacement(Cs("MISSING.TXT"), h), DosReplaceUnavailable);
    EXPECT_EQ(DosCreateReplacement(Cs("NOSUCH\\X.TXT"), h), DosPathNotFound);
    fs::create_directory("sub");
    EXPECT_EQ(DosCreateReplacement(Cs("SUB"), h), DosAccessDenied);
    EXPECT_EQ(DosCheckWritable(Cs("SUB")), DosAccessDenied);
    EXPECT_EQ(DosCheckWritable(Cs("MISSING.TXT")), DosFileNotFound);
    EXPECT_EQ(DosCheckWritable(Cs("NUL")), 0);
    EXPECT_EQ(NewFilesIn(dir), 0);
}

namespace {
// Runs as the unprivileged user; a result other than 0 names the check that failed. The folder
// takes no new entries, so there can be no replacement, yet data.txt itself can be written and
// ro.txt cannot.
int ReplaceInLockedDir(const char*) {
    std::uint16_t h = 0;
    std::uint16_t code = DosCreateReplacement(Cs("LOCKED\\DATA.TXT"), h);
    if (code != DosReplaceUnavailable) return 10;
    if (DosCheckWritable(Cs("LOCKED\\DATA.TXT")) != 0) return 11;
    if (DosCheckWritable(Cs("LOCKED\\RO.TXT")) != DosAccessDenied) return 12;
    return 0;
}
}

TEST_F(Dos, UnwritableDirectoryMeansNoReplacement) {
    fs::create_directory("locked");
    WriteAll("locked/data.txt", "data");
    WriteAll("locked/ro.txt", "ro");
    // The modes are set by chmod, which the umask does not touch. The folder is locked last, after
    // its files have been made.
    chmod("locked/data.txt", 0666);
    chmod("locked/ro.txt", 0444);
    chmod("locked", 0555);
    EXPECT_EQ(AsNobody(ReplaceInLockedDir, nullptr), 0);
    EXPECT_EQ(ReadAll("locked/data.txt"), "data");
    EXPECT_EQ(NewFilesIn(dir / "locked"), 0);
}

TEST_F(Dos, NewFileThatCannotBeRemovedIsNamed) {
    WriteAll("a.txt", "old");
    // The second link forces a copy back, which leaves the new file to be removed afterwards.
    // After a rename there would be nothing to remove.
    fs::create_hard_link("a.txt", "b.txt");
    std::uint16_t h = 0;
    ASSERT_EQ(DosCreateReplacement(Cs("A.TXT"), h), 0);
    EXPECT_EQ(WriteHandle(h, "sorted"), 0);
    TestFailNextRemove();                         // as in a folder that only takes new entries
    ASSERT_EQ(DosCommitReplacement(h), 0);
    EXPECT_EQ(ReadAll("a.txt"), "sorted");
    EXPECT_EQ(ReadAll("b.txt"), "sorted");
    CountedString left, kept;
    // Kept means that the copy failed and the new file holds the only sorted text. Left means that
    // the commit worked and the file is merely a spare copy, so just one of the two may answer
    // here.
    EXPECT_FALSE(DosKeptReplacement(kept));
    ASSERT_TRUE(DosLeftReplacement(left));
    EXPECT_EQ(fs::path(Str(left)).parent_path(), fs::canonical(dir));
    EXPECT_EQ(ReadAll(Str(left)), "sorted");
    EXPECT_EQ(NewFilesIn(dir), 1);
}

TEST_F(Dos, CopyBackTakesItsRoomBeforeTheOriginalChanges) {
    // The sizes frame the limit of 8192 used in the last case: the original's 6000 bytes fit below
    // it and the longer text's 16000 do not. Growing the file fails part of the way, and a.txt
    // must still read as its old 6000 bytes.
    const std::string original(6000, 'o');
    const std::string longer(16000, 'n');
    // what, the sorted text, the allocation's failure (1: the file system takes no room
    // ahead), a file-size limit set once the new file is written (0: none), the commit's code
    struct Case { const char* what; std::string sorted; std::uint16_t allocCode; rlim_t limit; std::uint16_t code; };
    const Case cases[] = {
        {"room taken", longer, 0, 0, 0},
        {"no room", longer, DosDiskFull, 0, DosDiskFull},
        {"a write fault", longer, DosWriteFault, 0, DosWriteFault},
        {"no allocation, longer", longer, DosInvalidFunction, 0, 0},
        {"no allocation, shorter", "ab", DosInvalidFunction, 0, 0},
        {"no allocation, the part past the end does not fit", longer, DosInvalidFunction, 8192, DosDiskFull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A failed case keeps its new file, which would upset the count of the next one.
        for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
        WriteAll("a.txt", original);
        fs::create_hard_link("a.txt", "b.txt");
        // The lowered limit also covers the hard limit, which an ordinary process cannot raise
        // again, so the case runs in a child. Its exit status carries the code of the commit.
        pid_t pid = fork();
        if (pid == 0) {
            // Going past the size limit raises SIGXFSZ, which would end the child; ignored, it
            // lets the write fail with an error that the commit can turn into a code.
            signal(SIGXFSZ, SIG_IGN);
            std::uint16_t h = 0;
            if (DosCreateReplacement(Cs("A.TXT"), h) != 0 || WriteHandle(h, c.sorted) != 0) _exit(250);
            rlimit limit{c.limit, c.limit};
            // Set only after the new file is complete, since its own 16000 bytes would not fit
            // below the limit either.
            if (c.limit && setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(251);
            if (c.allocCode) TestFailNextAllocate(c.allocCode);
            _exit(DosCommitReplacement(h));
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.code);
        const std::string& want = c.code ? original : c.sorted;
        EXPECT_EQ(ReadAll("a.txt"), want);
        EXPECT_EQ(ReadAll("b.txt"), want);
        EXPECT_EQ(NewFilesIn(dir), c.code ? 1 : 0);   // kept when it could not be copied
    }
}

// ---- runs on one file take turns ------------------------------------------------

namespace {
// A lock from outside, as another run takes it: the descriptor, or -1 when refused.
int LockFromOutside(const char* path, int how) {
    // A lock of flock belongs to the opened description, so this separate open competes with the
    // unit's lock even within one process. LOCK_NB refuses at once instead of waiting. Closing the
    // returned descriptor lets the lock go.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && flock(fd, how | LOCK_NB) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// The input opened and taken as a run takes it: the hold's code (0xFFFE: no open).
std::uint16_t OpenAndHold(const char* name, std::uint16_t& h, bool rewrite) {
    // The handle stays open even when the hold is refused, so the caller closes it in both cases.
    if (Open(name, h) != 0) return 0xFFFE;
    return DosHoldInput(h, Cs(name), rewrite);
}
}

TEST_F(Dos, HeldInputIsWaitedForThenRefused) {
    WriteAll("data.txt", "data");
    // A short wait, so that the refused cases do not hold up the tests.
    TestSetLockWait(50);
    struct Case { const char* what; int outside; bool rewrite; std::uint16_t code; };
    const Case cases[] = {
        {"rewrite, held alone elsewhere", LOCK_EX, true, DosSharingViolation},
        {"reader, held alone elsewhere", LOCK_EX, false, DosSharingViolation},
        {"rewrite, read elsewhere", LOCK_SH, true, DosSharingViolation},
        {"reader, read elsewhere", LOCK_SH, false, 0},
    };
    // A rewrite needs the file to itself and a reader only needs to share it, so of the four pairs
    // just reader with reader goes through.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int other = LockFromOutside("data.txt", c.outside);
        ASSERT_GE(other, 0);
        std::uint16_t h = 0;
        EXPECT_EQ(OpenAndHold("DATA.TXT", h, c.rewrite), c.code);
        DosClose(h);
        close(other);
    }
}

TEST_F(Dos, ReaderSharesItsInputUntilItIsClosed) {
    WriteAll("data.txt", "data");
    std::uint16_t h = 0;
    ASSERT_EQ(OpenAndHold("DATA.TXT", h, false), 0);
    int reader = LockFromOutside("data.txt", LOCK_SH);
    EXPECT_GE(reader, 0) << "other readers read along";
    close(reader);
    // A refused lock returns -1 with its descriptor already closed, so nothing is left to clean
    // up.
    EXPECT_LT(LockFromOutside("data.txt", LOCK_EX), 0) << "a rewrite waits";
    EXPECT_EQ(ReadHandle(h), "data");
    EXPECT_EQ(DosClose(h), 0);
    int rewrite = LockFromOutside("data.txt", LOCK_EX);
    EXPECT_GE(rewrite, 0);
    close(rewrite);
}

TEST_F(Dos, RewriteHoldsItsInputUntilTheNewFileIsInPlace) {
    WriteAll("data.txt", "b\r\na\r\n");
    std::uint16_t in = 0;
    ASSERT_EQ(OpenAndHold("DATA.TXT", in, true), 0);
    EXPECT_EQ(ReadHandle(in), "b\r\na\r\n");
    EXPECT_EQ(DosClose(in), 0);                          // loading is over
    EXPECT_LT(LockFromOutside("data.txt", LOCK_SH), 0) << "held past the input's close";
    std::uint16_t out = 0;
    ASSERT_EQ(DosCreateReplacement(Cs("DATA.TXT"), out), 0);
    EXPECT_EQ(WriteHandle(out, "a\r\nb\r\n"), 0);
    // After the commit the name leads to the new file, so the lock on the original can only be
    // tested through a descriptor opened before. It must be refused up to the commit and granted
    // after it.
    int old = open("data.txt", O_RDONLY | O_CLOEXEC);    // the original, renamed over next
    ASSERT_GE(old, 0);
    EXPECT_NE(flock(old, LOCK_SH | LOCK_NB), 0);
    ASSERT_EQ(DosCommitReplacement(out), 0);
    EXPECT_EQ(flock(old, LOCK_EX | LOCK_NB), 0) << "let go once the new file is in place";
    close(old);
    EXPECT_EQ(ReadAll("data.txt"), "a\r\nb\r\n");
}

// Standard input (also behind CON) is held like a named input, through a description
// of the hold's own: the one the process was given never keeps a lock.
TEST_F(Dos, StandardInputIsHeldAsANamedInputIs) {
    WriteAll("data.txt", "data");
    // The test puts data.txt on the process's own descriptor 0, so the real one is kept aside and
    // put back at the end.
    int saved = dup(0);
    int file = open("data.txt", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_EQ(dup2(file, 0), 0);
    close(file);
    struct Case { const char* what; const char* name; int outside; bool rewrite; std::uint16_t code; };
    const Case cases[] = {
        {"CON onto itself, held alone elsewhere", "CON", LOCK_EX, true, DosSharingViolation},
        {"CON onto itself, read elsewhere", "CON", LOCK_SH, true, DosSharingViolation},
        {"CON read, held alone elsewhere", "CON", LOCK_EX, false, DosSharingViolation},
        {"CON read, read elsewhere", "CON", LOCK_SH, false, 0},
        {"standard input, held alone elsewhere", nullptr, LOCK_EX, false, DosSharingViolation},
        {"standard input, read elsewhere", nullptr, LOCK_SH, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSetLockWait(50);
        int other = LockFromOutside("data.txt", c.outside);
        ASSERT_GE(other, 0);
        std::uint16_t h = 0;
        // Without a name the handle stays 0, standard input itself.
        if (c.name) {
            ASSERT_EQ(Open(c.name, h), 0);
        }
        EXPECT_EQ(DosHoldInput(h, Cs(c.name ? c.name : ""), c.rewrite), c.code);
        if (h) DosClose(h);
        // Handle 0 is not closed between cases, so its hold has to be let go by this call.
        DosLetGoInput();
        close(other);
        TestDosReset();
    }
    struct Hold { const char* what; const char* name; bool rewrite; };
    const Hold holds[] = {{"CON onto itself", "CON", true}, {"CON read", "CON", false},
                          {"standard input", nullptr, false}};
    for (const Hold& c : holds) {
        SCOPED_TRACE(c.what);
        std::uint16_t h = 0;
        if (c.name) {
            ASSERT_EQ(Open(c.name, h), 0);
        }
        ASSERT_EQ(DosHoldInput(h, Cs(c.name ? c.name : ""), c.rewrite), 0);
        // A rewrite must keep out even a shared lock, while a reader need only keep out an
        // exclusive one.
        EXPECT_LT(LockFromOutside("data.txt", c.rewrite ? LOCK_SH : LOCK_EX), 0) << "held";
        // Had the hold been taken through descriptor 0, this call would merely change that lock
        // and succeed. Being refused shows that the lock belongs to another description.
        EXPECT_NE(flock(0, LOCK_EX | LOCK_NB), 0) << "not in the description the process was given";
        EXPECT_EQ(ReadHandle(h), "data");
        if (h) DosClose(h);
        DosLetGoInput();                                // loaded
        int after = LockFromOutside("data.txt", LOCK_EX);
        EXPECT_EQ(after < 0, c.rewrite) << "a reader lets go once loaded, a rewrite at its commit";
        if (after >= 0) close(after);
        // Ends the hold that a rewrite still has at this point. The rewind after it is needed
        // because descriptor 0 was read to its end and the next pass reads it again.
        TestDosReset();
        lseek(0, 0, SEEK_SET);
    }
    dup2(saved, 0);
    close(saved);
}

TEST_F(Dos, InputsWithoutALockAreReadWithoutOne) {
    // A file system with no lock service, none for its files, or one that locks only
    // files open for writing (NFS), as the codes their lock failures leave as; devices:
    // nothing to hold.
    for (std::uint16_t code : {DosInvalidFunction, DosGeneralFailure, DosInvalidHandle}) {
        SCOPED_TRACE(code);
        WriteAll("data.txt", "data");
        std::uint16_t h = 0;
        ASSERT_EQ(Open("DATA.TXT", h), 0);
        TestFailNextLock(code);
        // A lock that cannot be had for these reasons must not stop the run: even a rewrite gets 0
        // and can read its input.
        EXPECT_EQ(DosHoldInput(h, Cs("DATA.TXT"), true), 0);
        EXPECT_EQ(ReadHandle(h), "data");
        EXPECT_EQ(DosClose(h), 0);
        // An exclusive lock from outside succeeds only if no lock stayed behind.
        int other = LockFromOutside("data.txt", LOCK_EX);
        EXPECT_GE(other, 0) << "nothing held";
        close(other);
    }
    for (const char* device : {"NUL", "CON", "\\DEV\\ZERO"}) {
        SCOPED_TRACE(device);
        std::uint16_t h = 0;
        EXPECT_EQ(OpenAndHold(device, h, true), 0);
        DosClose(h);
    }
}

TEST_F(Dos, InputReplacedWhileWaitingIsOpenedAgain) {
    // Another run renamed its sorted file over the input this one had opened: the
    // new text is read, not the old one that no name holds any more.
    WriteAll("data.txt", "old");
    // Makes DosHoldInput below wait. The short wait of the other lock tests is not set here, as
    // the other side needs some 50 ms before it lets go.
    int other = LockFromOutside("data.txt", LOCK_EX);
    ASSERT_GE(other, 0);
    std::uint16_t h = 0;
    // Opened before the rename, so the handle still leads to the old file when the lock becomes
    // free.
    ASSERT_EQ(Open("DATA.TXT", h), 0);
    std::thread replacer([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        WriteAll("new.tmp", "new");
        // The rename comes before the close that frees the lock: when the waiting side gets its
        // turn, the new file already has the name, and the hold must notice that and open it
        // again.
        rename("new.tmp", "data.txt");
        close(other);
    });
    EXPECT_EQ(DosHoldInput(h, Cs("DATA.TXT"), true), 0);
    replacer.join();
    EXPECT_EQ(ReadHandle(h), "new");
    EXPECT_EQ(DosClose(h), 0);
}
