// tests/driver/TerminalBindingTest.cpp - the standard streams bound to the console or
// left redirected, with pseudo terminals standing for the console.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include "DriverSupport.hpp"
#include "TestSupport.hpp"
#include "console/ConsoleUnit.hpp"
#include "console/Streams.hpp"
#include "driver/CommandLine.hpp"
#include "driver/Options.hpp"
#include "platform/Memory.hpp"
#include "platform/TextFile.hpp"
#include "platform/Xms.hpp"
#include "store/XmsDriver.hpp"
#include "store/XmsStore.hpp"

namespace {

// A stream's binding, name, state and whether it holds the shared text buffer.
std::string Bound(const TextFile& f) {
    std::string s = f.Binding == BindConsole ? "console" : f.Binding == BindStandard ? "standard" : "file";
    if (f.Name.Len != 0) {
        s += ' ';
        s += Str(f.Name);
    }
    s += f.Mode == TextClosed ? " closed" : f.Mode == TextInput ? " input" : " output";
    if (f.Buf == TextBuffer) s += " +buffer";
    return s;
}

// Puts a pseudo terminal on the standard handle, so that it reads as the console.
bool PutTerminalOn(int fd) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0 || dup2(slave, fd) < 0) return false;
    close(slave);
    return true;                   // the master stays open for the child's life
}

TEST(SetUpOptions, BindsTheStreamsForRedirectionAndNames) {
    struct Case {
        bool inTerminal, outTerminal;
        const char* tail;
        const char *rebound, *in, *out;   // rebound: input and output after the rebinding
        const char* redirected;
    };
    const Case cases[] = {
        {false, false, "", "standard input|standard output", "standard closed +buffer", "standard output", "1"},
        {true, true, "", "console input|console output", "standard closed +buffer", "console output", "0"},
        {false, true, "in.txt", "standard input|console output", "file in.txt closed +buffer",
         "console output", "1"},
        {true, false, "in.txt", "console input|standard output", "file in.txt closed +buffer",
         "standard output", "0"},
        {true, true, "in.txt out.txt", "console input|console output", "file in.txt closed +buffer",
         "file out.txt closed", "0"},
        {false, false, "/I in.txt out.txt", "standard input|standard output", "file in.txt closed +buffer",
         "file out.txt closed", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        ChildRun r = RunChild([&] {
            if ((c.inTerminal && !PutTerminalOn(0)) || (c.outTerminal && !PutTerminalOn(1))) {
                Note("no terminal");
                std::_Exit(198);
            }
            // As the console unit leaves them at start-up.
            AttachConsole(InputText);
            ResetFile(InputText);
            AttachConsole(OutputText);
            RewriteFile(OutputText);
            StreamSetupInit();
            ParseTail(c.tail);
            RebindRedirectedStreams();
            Note(Bound(InputText) + "|" + Bound(OutputText));
            SetUpOptions();
            Note(Bound(InputText));
            Note(Bound(OutputText));
            Note(Bound(ConsoleText));
            Note(InputRedirected ? "1" : "0");
            Note(IoPending() ? "pending" : "clear");
            std::_Exit(0);
        });
        EXPECT_EQ(r.code, 0) << r.notes;
        EXPECT_EQ(r.notes, std::string(c.rebound) + "\n" + c.in + "\n" + c.out + "\nconsole output\n" +
                               c.redirected + "\nclear\n");
        EXPECT_EQ(r.screen, "");
    }
}

}  // namespace
