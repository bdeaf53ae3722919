// platform/Ports.hpp - the PC hardware the interval timer programs: I/O ports of the
// 8253/8254 timer (40h, 43h) and the 8259 interrupt controller (20h, 21h), the
// interrupt flag and the BIOS tick word at 0040:006Ch.
#pragma once
#include <cstdint>

void PortOut(std::uint16_t port, std::uint8_t value);
std::uint8_t PortIn(std::uint16_t port);
void DisableInterrupts();
void EnableInterrupts();
std::uint16_t PeekWord(std::uint16_t segment, std::uint16_t offset);  // 0040:006Ch only
void IoDelay();                                 // I/O recovery delay

#ifdef VURN_TEST_HOOKS
// Channel 0 mode switches as control words 34h (mode 2) and 36h (mode 3) completed.
const std::uint8_t* TestTimerModes(unsigned& count);
std::uint8_t TestTimerMode();                   // current channel 0 mode (3 at power-on)
void TestTimerReset();
// The next latch takes these values instead of the clock's sample.
void TestScriptLatch(std::uint16_t invertedCount, std::uint16_t tickWord, bool irq0Pending);
bool TestInterruptsEnabled();
#endif
