// tests/win32/ChildHost.cpp - the Windows half of the test helpers. Windows has no
// fork, so a child is this test program started again for the one test
// (--gtest_filter), told by VURN_TEST_CHILD which call of the test to run. The test's
// earlier calls give it what they gave the parent, read from a file, and its scratch
// folders are the parent's, so it reaches its call as the parent did; there it takes
// the standard handles the parent made for it and runs the body. Its records and its
// screen come back over pipes; what the test framework prints in it goes to a file
// that is shown only when the child never reached its call.
#include "ChildHost.hpp"
#include <gtest/gtest.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

// The console control handler of the Windows platform layer, through its test
// interface: what a Ctrl-C at the console does (it runs on a thread of its own there).
void TestConsoleBreak();

namespace {
const wchar_t ChildVariable[] = L"VURN_TEST_CHILD";
constexpr char ReachedMark = '\x01';    // the child's first byte: it reached its call
constexpr UINT ChildLostCode = 250;     // a child that ran past its call

// What this test has done so far, in the order done (reset as each test starts).
struct TestTrack {
    unsigned calls = 0;
    std::vector<std::string> folders;
    std::vector<ChildEnd> ends;         // the parent's: what each call gave
};
TestTrack Track;
bool Listening;

// Inside a child: what the parent told it.
struct ChildOrders {
    bool isChild = false;
    unsigned call = 0;
    HANDLE sent = nullptr, in = nullptr, out = nullptr, err = nullptr, brk = nullptr;
    std::vector<ChildEnd> replay;
    std::vector<std::string> folders;
};
ChildOrders Orders;
bool OrdersRead;
HANDLE ParentPipe;                      // inside a child, once at its call
}

class TrackReset : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { Track = TestTrack{}; }
};

static void FollowTests() {
    if (Listening) return;
    Listening = true;
    testing::UnitTest::GetInstance()->listeners().Append(new TrackReset);
}

static std::string FileText(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The replay file: for each earlier call its end, then its screen and what it sent.
static std::string ReplayText(const std::vector<ChildEnd>& ends) {
    std::ostringstream s;
    for (const ChildEnd& e : ends) {
        s << e.exited << ' ' << e.code << ' ' << e.timedOut << ' ' << e.msFromBreakToEnd << ' '
          << e.screen.size() << ' ' << e.sent.size() << '\n' << e.screen << e.sent;
    }
    return s.str();
}

static std::vector<ChildEnd> ReadReplay(const std::string& text) {
    std::vector<ChildEnd> ends;
    std::istringstream s(text);
    ChildEnd e;
    std::size_t screen = 0, sent = 0;
    while (s >> e.exited >> e.code >> e.timedOut >> e.msFromBreakToEnd >> screen >> sent && s.get() == '\n') {
        e.screen.resize(screen);
        e.sent.resize(sent);
        s.read(e.screen.data(), static_cast<std::streamsize>(screen));
        s.read(e.sent.data(), static_cast<std::streamsize>(sent));
        ends.push_back(e);
    }
    return ends;
}

static HANDLE HandleOf(const std::string& field) {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(field.c_str(), nullptr, 10)));
}

// VURN_TEST_CHILD: call|sent|in|out|err|break|replay file|folder|folder...
static const ChildOrders& ReadOrders() {
    if (OrdersRead) return Orders;
    OrdersRead = true;
    const wchar_t* value = _wgetenv(ChildVariable);
    if (!value) return Orders;
    std::vector<std::string> fields;
    std::string text = std::filesystem::path(value).string();
    for (std::size_t at = 0, bar; at <= text.size(); at = bar + 1) {
        bar = text.find('|', at);
        if (bar == std::string::npos) bar = text.size();
        fields.push_back(text.substr(at, bar - at));
    }
    if (fields.size() < 7) return Orders;
    Orders.isChild = true;
    Orders.call = static_cast<unsigned>(std::stoul(fields[0]));
    Orders.sent = HandleOf(fields[1]);
    Orders.in = HandleOf(fields[2]);
    Orders.out = HandleOf(fields[3]);
    Orders.err = HandleOf(fields[4]);
    Orders.brk = HandleOf(fields[5]);
    Orders.replay = ReadReplay(FileText(fields[6]));
    Orders.folders.assign(fields.begin() + 7, fields.end());
    return Orders;
}

std::string MakeScratchFolder(const std::string& tag) {
    FollowTests();
    const ChildOrders& orders = ReadOrders();
    std::error_code ec;
    if (orders.isChild && Track.folders.size() < orders.folders.size()) {
        const std::string& path = orders.folders[Track.folders.size()];
        std::filesystem::create_directories(path, ec);   // gone when an earlier case ended
        Track.folders.push_back(path);
        return path;
    }
    std::random_device seed;
    std::mt19937 pick(seed());
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    for (int tries = 0; tries < 100 && !ec; ++tries) {
        std::filesystem::path p = temp / ("vurn-" + tag + "-" + std::to_string(pick() % 1000000));
        if (std::filesystem::create_directory(p, ec)) {
            Track.folders.push_back(p.string());
            return p.string();
        }
    }
    return std::string();
}

bool OpenPipe(int fds[2]) { return _pipe(fds, 65536, _O_BINARY) == 0; }

void SendToParent(const char* data, std::size_t size) {
    while (ParentPipe && size > 0) {
        DWORD done = 0;
        if (!WriteFile(ParentPipe, data, static_cast<DWORD>(size), &done, nullptr) || done == 0) return;
        data += done;
        size -= done;
    }
}

// Inside the child at its call: the parent's handles become the standard ones (the
// test framework's own output stays where it was), a break waits on the parent's event.
static void TakeParentsHandles(const ChildOrders& orders) {
    SetStdHandle(STD_INPUT_HANDLE, orders.in);
    SetStdHandle(STD_OUTPUT_HANDLE, orders.out);
    SetStdHandle(STD_ERROR_HANDLE, orders.err);
    ParentPipe = orders.sent;
    SendToParent(&ReachedMark, 1);
    if (orders.brk) {
        std::thread([brk = orders.brk] {
            if (WaitForSingleObject(brk, INFINITE) == WAIT_OBJECT_0) TestConsoleBreak();
        }).detach();
    }
}

static HANDLE Inheritable(HANDLE h) {
    HANDLE copy = nullptr;
    if (h && h != INVALID_HANDLE_VALUE)
        DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS);
    return copy;
}

// A file in the temp folder, gone once its last handle is closed; inheritable.
static HANDLE TempFile(const wchar_t* prefix) {
    wchar_t folder[MAX_PATH], name[MAX_PATH];
    if (!GetTempPathW(MAX_PATH, folder) || !GetTempFileNameW(folder, prefix, 0, name)) return nullptr;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

static bool WriteAll(HANDLE h, const std::string& text) {
    DWORD done = 0;
    return text.empty() || (WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) && done == text.size());
}

static std::string ReadFromStart(HANDLE h) {
    std::string text;
    char buf[4096];
    DWORD n = 0;
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
    return text;
}

// Standard input for the child as the setup asks; null when it could not be made.
static HANDLE ChildInputHandle(const ChildSetup& setup) {
    if (setup.input == ChildInput::Inherited) return Inheritable(GetStdHandle(STD_INPUT_HANDLE));
    if (setup.input == ChildInput::Null) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
        return h == INVALID_HANDLE_VALUE ? nullptr : h;
    }
    HANDLE h = TempFile(L"vin");
    if (h && !WriteAll(h, setup.inputText)) {
        CloseHandle(h);
        return nullptr;
    }
    if (h) SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    return h;
}

// A pipe whose write end the child inherits.
static bool ChildPipe(HANDLE& read, HANDLE& write) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(&read, &write, &inherit, 0)) return false;
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    return true;
}

namespace {
// What the readers took from the child's pipes so far.
struct Intake {
    std::mutex lock;
    std::condition_variable grew;
    std::string screen, sent;
    int open = 0;
};
}

static void ReadPipe(HANDLE pipe, std::string Intake::*sink, Intake& intake) {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
        std::lock_guard<std::mutex> hold(intake.lock);
        (intake.*sink).append(buf, n);
        intake.grew.notify_all();
    }
    CloseHandle(pipe);
    std::lock_guard<std::mutex> hold(intake.lock);
    --intake.open;
    intake.grew.notify_all();
}

static std::wstring Number(HANDLE h) { return std::to_wstring(reinterpret_cast<std::uintptr_t>(h)); }

static std::wstring ChildCommandLine() {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::string filter = std::string(test->test_suite_name()) + "." + test->name();
    return L"\"" + std::wstring(self) + L"\" --gtest_also_run_disabled_tests --gtest_filter=" +
           std::filesystem::path(filter).wstring();
}

ChildEnd RunChildProcess(const std::function<void()>& body, const ChildSetup& setup) {
    FollowTests();
    const unsigned call = Track.calls++;
    const ChildOrders& orders = ReadOrders();
    if (orders.isChild) {
        if (call < orders.replay.size() && call < orders.call) return orders.replay[call];
        if (call != orders.call) ExitProcess(ChildLostCode);   // past its call: it has no parent's answer
        TakeParentsHandles(orders);
        body();
        ExitProcess(0);                  // body ends the program; this is for safety only
    }

    ChildEnd r;
    HANDLE screenRead = nullptr, screenWrite = nullptr, sentRead = nullptr, sentWrite = nullptr;
    HANDLE in = ChildInputHandle(setup);
    HANDLE chatter = TempFile(L"vgt");
    if (!in && setup.input != ChildInput::Inherited) {
        ADD_FAILURE() << "no standard input for the child";
        return r;
    }
    if (!chatter || (setup.captureScreen && !ChildPipe(screenRead, screenWrite)) || !ChildPipe(sentRead, sentWrite)) {
        ADD_FAILURE() << "no pipe for the child";
        return r;
    }
    HANDLE out = setup.captureScreen ? screenWrite : Inheritable(GetStdHandle(STD_OUTPUT_HANDLE));
    HANDLE err = setup.captureScreen ? screenWrite : Inheritable(GetStdHandle(STD_ERROR_HANDLE));
    HANDLE brk = nullptr;
    if (!setup.breakAfter.empty()) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        brk = CreateEventW(&inherit, TRUE, FALSE, nullptr);
    }
    std::error_code ec;
    const std::filesystem::path replay =
        std::filesystem::temp_directory_path(ec) / ("vurn-replay-" + std::to_string(GetCurrentProcessId()));
    {
        std::ofstream f(replay, std::ios::binary);
        f << ReplayText(Track.ends);
    }
    std::wstring told = std::to_wstring(call) + L"|" + Number(sentWrite) + L"|" + Number(in) + L"|" +
                           Number(out) + L"|" + Number(err) + L"|" + Number(brk) + L"|" + replay.wstring();
    for (const std::string& folder : Track.folders) told += L"|" + std::filesystem::path(folder).wstring();
    SetEnvironmentVariableW(ChildVariable, told.c_str());

    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = nullptr;
    start.hStdOutput = chatter;
    start.hStdError = chatter;
    PROCESS_INFORMATION child{};
    std::wstring command = ChildCommandLine();
    std::fflush(nullptr);
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child);
    const DWORD startError = GetLastError();
    SetEnvironmentVariableW(ChildVariable, nullptr);
    for (HANDLE h : {in, sentWrite, screenWrite, setup.captureScreen ? nullptr : out, setup.captureScreen ? nullptr : err})
        if (h) CloseHandle(h);
    if (!started) {
        ADD_FAILURE() << "the test program could not be started again: error " << startError;
        for (HANDLE h : {screenRead, sentRead, chatter, brk})
            if (h) CloseHandle(h);
        std::filesystem::remove(replay, ec);
        return r;
    }
    CloseHandle(child.hThread);

    Intake intake;
    intake.open = setup.captureScreen ? 2 : 1;
    std::thread sentReader(ReadPipe, sentRead, &Intake::sent, std::ref(intake));
    std::thread screenReader;
    if (setup.captureScreen) screenReader = std::thread(ReadPipe, screenRead, &Intake::screen, std::ref(intake));

    using Clock = std::chrono::steady_clock;
    const Clock::time_point guard = Clock::now() + std::chrono::seconds(ChildGuardSeconds);
    bool broken = false;
    Clock::time_point breakAt;
    {
        std::unique_lock<std::mutex> hold(intake.lock);
        while (intake.open > 0 && !r.timedOut) {
            if (brk && !broken && intake.screen.find(setup.breakAfter) != std::string::npos) {
                broken = true;
                breakAt = Clock::now();
                SetEvent(brk);
            }
            if (intake.grew.wait_until(hold, guard) == std::cv_status::timeout) r.timedOut = true;
        }
    }
    if (!r.timedOut) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(guard - Clock::now()).count();
        r.timedOut = WaitForSingleObject(child.hProcess, left > 0 ? static_cast<DWORD>(left) : 0) != WAIT_OBJECT_0;
    }
    if (r.timedOut) {
        TerminateProcess(child.hProcess, ChildLostCode);
        WaitForSingleObject(child.hProcess, INFINITE);
        ADD_FAILURE() << "the child was still running after " << ChildGuardSeconds << " s: killed";
    }
    if (broken)
        r.msFromBreakToEnd = std::chrono::duration<double, std::milli>(Clock::now() - breakAt).count();
    sentReader.join();
    if (screenReader.joinable()) screenReader.join();
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hProcess);
    if (brk) CloseHandle(brk);
    std::filesystem::remove(replay, ec);
    const std::string framework = ReadFromStart(chatter);
    CloseHandle(chatter);

    r.screen = std::move(intake.screen);
    if (intake.sent.empty() || intake.sent[0] != ReachedMark) {
        if (!r.timedOut) ADD_FAILURE() << "the child did not reach call " << call << " of the test:\n" << framework;
        r.screen.clear();
        Track.ends.push_back(r);
        return r;
    }
    r.sent = intake.sent.substr(1);
    r.exited = !r.timedOut && (code & 0xC0000000u) != 0xC0000000u;   // not an exception's status
    r.code = r.exited ? static_cast<int>(code) : -1;
    Track.ends.push_back(r);
    return r;
}
