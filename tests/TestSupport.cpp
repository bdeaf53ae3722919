// tests/TestSupport.cpp - helpers shared by the in-process test suites.
#include "TestSupport.hpp"
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include "ChildHost.hpp"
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
    // The old folder is noted before the change, for the destructor to go back to. When no scratch
    // folder could be made, path stays empty and the current folder is left alone.
    old = std::filesystem::current_path().string();
    path = MakeScratchFolder(tag);
    if (!path.empty()) std::filesystem::current_path(path);
}

ScratchDir::~ScratchDir() {
    if (path.empty()) return;
    // The process leaves the folder before it is removed, since some systems refuse to delete a
    // current folder. The error code form keeps a failed removal from throwing out of the
    // destructor.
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
    // A file that cannot be opened reads as an empty string, so only Exists tells a missing file
    // from an empty one.
    return std::string(std::istreambuf_iterator<char>(f), {});
}

bool ScratchDir::Exists(const std::string& name) const {
    return std::filesystem::exists(path + "/" + name);
}

std::vector<std::string> ScratchDir::Entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting lets tests compare the whole list.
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
    // XMS counts as absent until XmsDetect runs again.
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
    // The closing null is not counted: two arguments make four pointers and an argc of 3.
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
        // to_string takes a std::uint8_t as an int, so a timer mode comes out as digits and not as
        // a character.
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
enum RecordTag : char { NoteTag = 'N', ProbeTag = 'P', ReturnedTag = 'R' };
}

// A record: its tag, its length in four bytes, then its bytes.
static void SendRecord(RecordTag tag, const std::string& text) {
    std::string record(1, static_cast<char>(tag));
    std::uint32_t len = static_cast<std::uint32_t>(text.size());
    // The length goes out in the host's own byte order, which ReadRecords reads back the same way.
    // Note("ab") sends 8 bytes: the tag, a length of 3, then the text with its newline.
    record.append(reinterpret_cast<const char*>(&len), 4);
    record += text;
    SendToParent(record.data(), record.size());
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

// Returns the text from at up to the next newline and moves at past it. Without a newline it takes
// the rest and leaves at one beyond the end, where another call would make substr throw.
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
    // What follows the console text is whole XmsRecord structures, so their number comes from the
    // bytes left over. The raw copy relies on child and parent having the same structure layout.
    p.xms.resize((s.size() - at) / sizeof(XmsRecord));
    if (!p.xms.empty()) std::memcpy(p.xms.data(), s.data() + at, p.xms.size() * sizeof(XmsRecord));
    return p;
}

// The records the child sent, into the run's notes, probe and return flag.
static void ReadRecords(const std::string& sent, ChildRun& r) {
    std::size_t at = 0;
    // Five bytes are the tag and the length. A record cut short, as when the child was killed
    // while sending, ends the loop and keeps those before it; the length test also keeps at within
    // the data, so the unsigned subtraction cannot wrap.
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

ChildRun RunForked(const std::function<void()>& body, const ChildSetup& setup) {
    ChildEnd end = RunChildProcess([&] {
        if (setup.fresh) FreshStandIns();
        // Set after FreshStandIns, which empties the chain, and before body, so that handlers
        // joined later run first. The probe then counts the XMS handles still in use after
        // XmsExitProc has freed its own.
        if (setup.probe) ExitHandlerChain = StopProbeHandler;
        body();
        // Reached only when body comes back, so returned stays false for a body that ended the
        // program itself.
        SendRecord(ReturnedTag, "");
        StopProgram(0);
    }, setup);
    ChildRun r;
    r.exited = end.exited;
    r.code = end.code;
    r.timedOut = end.timedOut;
    r.screen = std::move(end.screen);
    r.msFromBreakToEnd = end.msFromBreakToEnd;
    ReadRecords(end.sent, r);
    return r;
}

bool HardLink(const char* from, const char* to) {
    std::error_code ec;
    std::filesystem::create_hard_link(from, to, ec);
    // An existing target still counts as success when both names already lead to the same file, so
    // a repeated call returns true.
    return !ec || std::filesystem::equivalent(from, to, ec);
}
