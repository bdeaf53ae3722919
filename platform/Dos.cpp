#include "platform/Dos.hpp"
#include "platform/NotBuilt.hpp"
void DosStart(int, char**) { NotBuilt("DosStart"); }
std::uint8_t DosVersionMajor() { NotBuilt("DosVersion"); }
std::uint8_t DosVersionMinor() { NotBuilt("DosVersion"); }
bool DosCommandTail(CountedString&) { NotBuilt("DosCommandTail"); }
std::uint16_t DosDeviceInfo(std::uint16_t, std::uint16_t&) { NotBuilt("DosDeviceInfo"); }
std::uint16_t DosOpen(const CountedString&, std::uint16_t&) { NotBuilt("DosOpen"); }
std::uint16_t DosCreate(const CountedString&, std::uint16_t&) { NotBuilt("DosCreate"); }
std::uint16_t DosRead(std::uint16_t, void*, std::uint16_t, std::uint16_t&) { NotBuilt("DosRead"); }
std::uint16_t DosWrite(std::uint16_t, const void*, std::uint16_t, std::uint16_t&) { NotBuilt("DosWrite"); }
std::uint16_t DosClose(std::uint16_t) { NotBuilt("DosClose"); }
bool DosIsConsoleHandle(std::uint16_t) { NotBuilt("DosIsConsoleHandle"); }
bool DosBrokenPipe() { NotBuilt("DosBrokenPipe"); }
bool DosSameFile(const CountedString&, const CountedString&) { NotBuilt("DosSameFile"); }
std::uint16_t DosCheckWritable(const CountedString&) { NotBuilt("DosCheckWritable"); }
std::uint16_t DosCreateReplacement(const CountedString&, std::uint16_t&) { NotBuilt("DosCreateReplacement"); }
std::uint16_t DosCommitReplacement(std::uint16_t) { NotBuilt("DosCommitReplacement"); }
void DosDiscardReplacement() { NotBuilt("DosDiscardReplacement"); }
bool DosKeptReplacement(CountedString&) { NotBuilt("DosKeptReplacement"); }
void DosSetCtrlCHandler(void (*)()) { NotBuilt("DosSetCtrlCHandler"); }
void DosCheckBreak() { NotBuilt("DosCheckBreak"); }
bool DosBreakPending() { NotBuilt("DosBreakPending"); }
void DosIgnoreBreaks() { NotBuilt("DosIgnoreBreaks"); }
void DosExit(std::uint8_t) { NotBuilt("DosExit"); }
