#include "platform/Crt.hpp"
#include "platform/NotBuilt.hpp"
void CrtInit() { NotBuilt("CrtInit"); }
void CrtRestore() { NotBuilt("CrtRestore"); }
void CrtWrite(const char*, std::uint32_t) { NotBuilt("CrtWrite"); }
std::uint16_t CrtRead(char*, std::uint16_t, std::uint16_t&) { NotBuilt("CrtRead"); }
void CrtFlushKeyboard() { NotBuilt("CrtFlushKeyboard"); }
std::uint8_t CrtCursorRow() { NotBuilt("CrtCursorRow"); }
std::uint8_t CrtTextAttribute() { NotBuilt("CrtTextAttribute"); }
void CrtPutStringAt(const CountedString&, std::uint8_t, std::uint8_t, std::uint8_t) { NotBuilt("CrtPutStringAt"); }
void CrtWaitMs(std::uint16_t) { NotBuilt("CrtWaitMs"); }
bool CrtIsTerminal() { NotBuilt("CrtIsTerminal"); }
