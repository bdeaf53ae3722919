// console/ConsoleUnit.cpp - the console unit's services over the platform's screen
// and keyboard, and its place in the chain of exit handlers.
#include "console/ConsoleUnit.hpp"
#include "console/Streams.hpp"
#include "driver/Stop.hpp"
#include "platform/CrtKeyboard.hpp"
#include "platform/CrtScreen.hpp"

namespace {
ExitHandler PreviousExitHandler;
}

static void ConsoleExitHandler() {
    ExitHandlerChain = PreviousExitHandler;
    CrtRestore();
}

void ConsoleInit() {
    CrtInit();
    AttachConsole(InputText);
    ResetFile(InputText);
    AttachConsole(OutputText);
    RewriteFile(OutputText);
    JoinExitChain(ConsoleExitHandler, PreviousExitHandler);
}

void AttachConsole(TextFile& f) { AssignConsoleDevice(f); }
std::uint8_t CursorRow() { return CrtCursorRow(); }
void WaitMs(std::uint16_t ms) { CrtWaitMs(ms); }

void PutStringAt(const CountedString& text, std::uint8_t row, std::uint8_t column,
                 std::uint8_t attribute) {
    CrtPutStringAt(text, row, column, attribute);
}

std::uint8_t ConsoleAttribute() { return CrtTextAttribute(); }
void PutCharOnCursorRow(char ch, std::uint8_t column) { CrtPutCharOnCursorRow(ch, column); }
// The console device sends the pending cells before any text: no text, only the cells.
void ShowDirectWrites() { CrtWrite("", 0); }
