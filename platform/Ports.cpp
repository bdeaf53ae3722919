#include "platform/Ports.hpp"
#include "platform/NotBuilt.hpp"
void PortOut(std::uint16_t, std::uint8_t) { NotBuilt("PortOut"); }
std::uint8_t PortIn(std::uint16_t) { NotBuilt("PortIn"); }
void DisableInterrupts() { NotBuilt("DisableInterrupts"); }
void EnableInterrupts() { NotBuilt("EnableInterrupts"); }
std::uint16_t PeekWord(std::uint16_t, std::uint16_t) { NotBuilt("PeekWord"); }
void IoDelay() { NotBuilt("IoDelay"); }
