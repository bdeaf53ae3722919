#include "console/ConsoleUnit.hpp"
#include "platform/NotBuilt.hpp"
void ConsoleInit() { NotBuilt("ConsoleInit"); }
void AttachConsole(TextFile&) { NotBuilt("AttachConsole"); }
std::uint8_t CursorRow() { NotBuilt("CursorRow"); }
void WaitMs(std::uint16_t) { NotBuilt("WaitMs"); }
void PutStringAt(const CountedString&, std::uint8_t, std::uint8_t, std::uint8_t) { NotBuilt("PutStringAt"); }
std::uint8_t ConsoleAttribute() { NotBuilt("ConsoleAttribute"); }
