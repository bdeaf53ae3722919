// platform/CrtKeyboard.cpp - the console unit's keyboard, on every host: input read
// like DOS console input (a typed line ends with CR LF, ^Z passes as a byte, the
// end-of-file key gives nothing), the rest of a line dropped at a break, and the start
// and the restore. The host half reads the terminal's lines and keeps its settings.
#include "platform/CrtKeyboard.hpp"

#include <cstring>

#include "platform/CrtDevices.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/DosProcess.hpp"
#include "platform/HostConsole.hpp"
#include "platform/HostProcess.hpp"

namespace {
bool Chosen;
HostHandle Keyboard = HostNoHandle;
bool KeyboardTerminal;

// The rest of a typed line not yet taken by CrtRead.
char Kbd[4100];
std::uint32_t KbdPos, KbdEnd;
}

static void Choose() {
    ChooseScreen();
    if (Chosen) return;
    Chosen = true;
    Keyboard = HostKeyboard(KeyboardTerminal);
}

void CrtInit() {
    Choose();
    HostStartKeyboard();
}

void CrtDropTypedAhead() {
    KbdPos = KbdEnd = 0;
    HostDropTypedAhead();
}

void CrtRestoreTerminal() {
    HostRestoreTerminal(BreakBeingTaken());
    TakeLateAnswer();
}

void CrtRestore() {
    CrtFinishScreen();
    CrtRestoreTerminal();
}

// A read cut short takes the break and is asked again; a break during the stop is not:
// the read fails.
static bool TakeBreakThenRetry() {
    DosCheckBreak();
    return !DosBreakPending();
}

// A line read from a terminal ends with CR LF, as DOS gives it; the echo of it moved
// the screen's cursor.
static std::uint16_t ReadConsoleInput(HostHandle h, bool terminal, char* buf, std::uint16_t n, std::uint16_t& got) {
    got = 0;
    Choose();
    DosCheckBreak();
    ShowPendingScreen();
    if (KbdPos == KbdEnd) {
        KbdPos = KbdEnd = 0;
        LineRead line{0, false, false, false};
        HostStatus st = HostDone();
        while (terminal) {
            st = HostReadLine(h, Kbd, sizeof Kbd - 2, line);
            TakeLateAnswer();   // the answer awaited before the read, placed before the echo
            if (!CutShort(st)) break;
            if (!TakeBreakThenRetry()) return DosReadFault;
        }
        if (st.Code) return st.Code;
        if (!line.Line) {
            while (CutShort(st = HostReadBytes(h, buf, n, got)))
                if (!TakeBreakThenRetry()) return DosReadFault;
            return st.Code;
        }
        std::uint32_t len = line.Len;
        bool lineEnd = len > 0 && Kbd[len - 1] == '\n';
        if (lineEnd) {
            Kbd[len - 1] = '\r';
            Kbd[len++] = '\n';
        }
        if (line.Echoed) TrackEcho(Kbd, len, line.EchoControls, lineEnd);
        KbdEnd = len;   // 0: the terminal's end-of-file key
    }
    std::uint32_t k = KbdEnd - KbdPos;
    if (k > n) k = n;
    std::memcpy(buf, Kbd + KbdPos, k);
    KbdPos += k;
    got = static_cast<std::uint16_t>(k);
    return 0;
}

std::uint16_t CrtRead(char* buf, std::uint16_t n, std::uint16_t& got) {
    Choose();
    return ReadConsoleInput(Keyboard, KeyboardTerminal, buf, n, got);
}

std::uint16_t ReadTerminal(HostHandle h, char* buf, std::uint16_t n, std::uint16_t& got) {
    return ReadConsoleInput(h, true, buf, n, got);
}

#ifdef VURN_TEST_HOOKS
void TestCrtReset() {
    ResetScreen();
    HostResetConsole();
    Chosen = false;
    KbdPos = KbdEnd = 0;
}
#endif
