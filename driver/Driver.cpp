#include "driver/Driver.hpp"
#include "platform/NotBuilt.hpp"
ExitHandler ExitHandlerChain;
std::uint32_t SortStartReading;
CountedString SortTimeText;
void VurnMain(int, char**) { NotBuilt("VurnMain"); }
void StopProgram(std::uint8_t) { NotBuilt("StopProgram"); }
void FatalError(const CountedString&) { NotBuilt("FatalError"); }
void FatalError(const char*) { NotBuilt("FatalError"); }
void RunInitialisations() { NotBuilt("RunInitialisations"); }
void RunMainFlow() { NotBuilt("RunMainFlow"); }
