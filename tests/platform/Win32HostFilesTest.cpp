// tests/platform/Win32HostFilesTest.cpp - the Windows half of the file services on its
// own: what it answers for pipes that block (a break cuts the wait short, and what the
// call given up brings is the next call's), for a pipe whose reader is gone, for the
// identity and the kind of a handle. Built for Windows only.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "TestSupport.hpp"
#include "platform/DosProcess.hpp"
#include "platform/DosRewrite.hpp"
#include "platform/HostFiles.hpp"

namespace fs = std::filesystem;

namespace {
HostHandle H(HANDLE h) { return reinterpret_cast<HostHandle>(h); }

// A pipe of the given room; both ends closed at the end of the test.
struct Pipe {
    HANDLE Read = nullptr, Write = nullptr;
    explicit Pipe(DWORD room = 0) { CreatePipe(&Read, &Write, nullptr, room); }
    ~Pipe() {
        if (Read) CloseHandle(Read);
        if (Write) CloseHandle(Write);
    }
};

// A break noted a moment after the call under test has started to wait.
std::thread BreakSoon() {
    return std::thread([] {
        Sleep(200);
        TestNoteBreak();
    });
}

class Win32HostFiles : public testing::Test {
protected:
    void SetUp() override { TestDosReset(); }
    void TearDown() override { TestDosReset(); }
};
}

TEST_F(Win32HostFiles, ABreakCutsShortAReadOfASilentPipeAndTheReadBringsItsBytesLater) {
    Pipe p;
    ASSERT_NE(p.Read, nullptr);
    char buf[16] = {};
    std::uint32_t got = 0;
    std::thread brk = BreakSoon();
    HostStatus st = HostRead(H(p.Read), buf, sizeof buf, got);
    brk.join();
    EXPECT_EQ(st.Wait, HostWait::CutShort);
    EXPECT_EQ(got, 0u);
    TestDosReset();   // the break taken: waits no longer end on it
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(p.Write, "abc", 3, &done, nullptr));
    st = HostRead(H(p.Read), buf, sizeof buf, got);
    EXPECT_EQ(st.Wait, HostWait::Done);
    EXPECT_EQ(st.Code, 0);
    EXPECT_EQ(std::string(buf, got), "abc");
    CloseHandle(p.Write);
    p.Write = nullptr;
    st = HostRead(H(p.Read), buf, sizeof buf, got);   // no writer left: the end
    EXPECT_EQ(st.Wait, HostWait::Done);
    EXPECT_EQ(st.Code, 0);
    EXPECT_EQ(got, 0u);
    HostClose(H(p.Read));
    p.Read = nullptr;
}

TEST_F(Win32HostFiles, ABreakCutsShortAWriteToAFullPipeAndNothingGoesOutTwice) {
    Pipe p(4096);
    ASSERT_NE(p.Read, nullptr);
    std::string big(65536, 'x');
    std::uint32_t done = 0;
    std::thread brk = BreakSoon();
    HostStatus st = HostWrite(H(p.Write), big.data(), static_cast<std::uint32_t>(big.size()), done, false);
    brk.join();
    // Handed over before the break: it goes out when the reader takes it.
    EXPECT_EQ(st.Wait, HostWait::Done);
    EXPECT_EQ(done, big.size());
    st = HostWrite(H(p.Write), "yz", 2, done, false);   // the break still noted: nothing waits
    EXPECT_EQ(st.Wait, HostWait::CutShort);
    TestDosReset();
    std::atomic<std::size_t> read{0};
    std::thread drain([&] {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(p.Read, buf, sizeof buf, &n, nullptr) && n > 0) read += n;
    });
    st = HostWrite(H(p.Write), "yz", 2, done, false);
    EXPECT_EQ(st.Wait, HostWait::Done);
    EXPECT_EQ(done, 2u);
    HostClose(H(p.Write));
    p.Write = nullptr;
    drain.join();
    EXPECT_EQ(read.load(), big.size() + 2);
}

TEST_F(Win32HostFiles, AWriteToAPipeWithoutReaderIsABrokenPipe) {
    Pipe p;
    CloseHandle(p.Read);
    p.Read = nullptr;
    std::uint32_t done = 0;
    HostStatus st = HostWrite(H(p.Write), "abc", 3, done, false);
    EXPECT_EQ(st.Wait, HostWait::BrokenPipe);
    st = HostWrite(H(p.Write), "abc", 3, done, true);   // at the stop too
    EXPECT_EQ(st.Wait, HostWait::BrokenPipe);
}

TEST_F(Win32HostFiles, FactsAndKindsOfFilesPipesAndNul) {
    std::random_device seed;
    fs::path dir = fs::temp_directory_path() / ("vurn-win32-" + std::to_string(seed()));
    ASSERT_TRUE(fs::create_directory(dir));
    fs::path file = dir / "f.txt";
    {
        std::ofstream f(file, std::ios::binary);
        f << "12345";
    }
    HostHandle h = HostNoHandle;
    HostStatus st = HostOpenRead(file.string().c_str(), h);
    ASSERT_EQ(st.Code, 0);
    HostFacts facts{};
    ASSERT_EQ(HostFactsOf(h, facts), 0);
    EXPECT_EQ(facts.Kind, HostKind::Regular);
    EXPECT_EQ(facts.Size, 5u);
    EXPECT_EQ(facts.Links, 1u);
    HostFacts again{};
    ASSERT_EQ(HostFactsAt(file.string().c_str(), again), 0);
    EXPECT_EQ(facts.Volume, again.Volume);
    EXPECT_EQ(facts.Index, again.Index);
    HostDevice device;
    ASSERT_EQ(HostDeviceOf(h, device), 0);
    EXPECT_EQ(device, HostDevice::Other);
    EXPECT_TRUE(HostMoreOnDisk(h));
    HostClose(h);

    Pipe p;
    EXPECT_EQ(HostFactsOf(H(p.Read), facts), DosInvalidHandle);   // a pipe has no identity
    ASSERT_EQ(HostDeviceOf(H(p.Read), device), 0);
    EXPECT_EQ(device, HostDevice::Other);
    EXPECT_FALSE(HostMoreOnDisk(H(p.Read)));

    HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    ASSERT_NE(nul, INVALID_HANDLE_VALUE);
    ASSERT_EQ(HostDeviceOf(H(nul), device), 0);
    EXPECT_EQ(device, HostDevice::Null);
    CloseHandle(nul);
    std::error_code ec;
    fs::remove_all(dir, ec);
}
