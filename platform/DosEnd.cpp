// platform/DosEnd.cpp - the end of the process and a taken break, over the services
// they end: the safe rewrite, the screen, the keyboard and the process itself.
#include "platform/DosEnd.hpp"

#include "platform/CrtKeyboard.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/DosFiles.hpp"
#include "platform/DosProcess.hpp"
#include "platform/DosRewrite.hpp"
#include "platform/HostProcess.hpp"

namespace {
void (*CtrlCHandler)();
}

// What DOS does with a break before the program's handler runs.
static void TakeBreak() {
    CrtDropTypedAhead();
    CrtShowBreak();
    if (!CtrlCHandler) DosExit(255);
    CtrlCHandler();   // a handler that returns lets the program go on, as DOS does
}

void DosSetCtrlCHandler(void (*handler)()) {
    CtrlCHandler = handler;
    SetBreakRoutine(TakeBreak);
}

void DosExit(std::uint8_t code) {
    DosIgnoreBreaks();
    DosDiscardReplacement();   // an end before the commit leaves no new file behind
    DosCutWrittenOver();       // an output still open holds only what was written to it
    CrtFinishScreen();
    CrtRestoreTerminal();
    EndProcess(code);
}
