#include "platform/Xms.hpp"
#include "platform/NotBuilt.hpp"
std::uint8_t XmsInstallCheck() { NotBuilt("XmsInstallCheck"); }
std::uint32_t XmsEntryPoint() { NotBuilt("XmsEntryPoint"); }
void XmsCallDriver(std::uint32_t, XmsRegisters&) { NotBuilt("XmsCallDriver"); }
