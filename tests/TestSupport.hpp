// tests/TestSupport.hpp - helpers shared by the in-process test suites: counted
// strings, the debug password, a scratch working folder, fresh stand-ins, and a
// forked child that runs a piece of the program (or all of it) to its stop, with the
// probe that reports what the stand-ins saw there.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "platform/CountedString.hpp"
#include "platform/Xms.hpp"

CountedString Cs(const std::string& s);        // a CountedString of s (cut at 255)
std::string Str(const CountedString& s);
std::string TestPassword();                     // the build's debug password, from ctest
// A second name for a file; true when it is there now. Already there counts: the
// Windows form of RunForked runs a test's steps again up to its call.
bool HardLink(const char* from, const char* to);

// A scratch folder under /tmp as the working directory for the object's life; path is
// empty when it could not be made (the working directory is then left alone).
class ScratchDir {
public:
    explicit ScratchDir(const std::string& tag = "test");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    void Put(const std::string& name, const std::string& data) const;
    std::string Get(const std::string& name) const;
    bool Exists(const std::string& name) const;
    std::vector<std::string> Entries() const;   // file names, sorted
    std::string path;
private:
    std::string old;
};

// Every stand-in back to the default machine (VURN_XMS_KB of XMS, not yet detected),
// no exit handler, the three text files unbound.
void FreshStandIns();
// VurnMain with these argument words, the program name put first.
void RunVurnMain(const std::vector<std::string>& args);
// DosStart for a program named vurn given no argument words.
void StartDosWithoutArguments();
// The modes timer channel 0 was switched to since the last timer reset, in order,
// comma separated ("2,3").
std::string TimerModeList();
// The screen text the console stand-in has captured.
std::string CapturedConsole();

// How a forked child starts.
enum class ChildInput { Inherited, Text, Null };
struct ChildSetup {
    ChildInput input = ChildInput::Inherited;
    std::string inputText;          // ChildInput::Text: standard input is a file holding it
    bool captureScreen = false;     // standard output and error together on one pipe
    std::string breakAfter;         // when set: one SIGINT as soon as the screen shows it
    bool fresh = false;             // FreshStandIns before anything else
    bool probe = false;             // the stop probe joined before the body (so it runs last)
};
// What the stop probe saw when the stop path reached it, after every newer handler.
struct StopProbe {
    bool ran = false;
    std::string console;            // the screen text the console stand-in captured
    std::vector<XmsRecord> xms;     // XMS allocations and frees, in order
    unsigned xmsHandlesInUse = 0;
    std::string timerModes;         // TimerModeList at the end
    int timerMode = -1;             // channel 0's mode at the end
    std::string waits;              // the console's waits in ms, comma separated
};
struct ChildRun {
    bool exited = false;            // ended through exit, not a signal
    int code = -1;                  // exit code; -1 when it did not exit
    bool timedOut = false;          // still running at the guard time, so killed
    bool returned = false;          // the body came back (the child then stops with 0)
    std::string screen;             // standard output and error, when captured
    std::string notes;              // what the child noted with Note, in order
    StopProbe stop;                 // with setup.probe
    double msFromBreakToEnd = -1;   // when breakAfter matched
};
// Runs body in a forked child and waits for its end, reading the screen and what the
// child sends until both close. A body that returns ends the child through
// StopProgram(0). A child that outlives the guard time is killed and the test fails.
// Windows has no fork: there the child is the test program run again for this test
// alone, up to this call. The earlier calls of the test give it what they gave the
// parent, and its ScratchDirs are the parent's, in the order made; the files an
// earlier child changed are not made again, so a test that reruns the program on them
// makes them itself.
ChildRun RunForked(const std::function<void()>& body, const ChildSetup& setup = {});
constexpr int ChildGuardSeconds = 120;

// Inside a forked child: text and a line end appended to the notes (outside one: nothing).
void Note(const std::string& text);
