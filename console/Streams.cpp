#include "console/Streams.hpp"
#include "platform/NotBuilt.hpp"
TextFile InputText, OutputText, ConsoleText;
std::uint8_t TextBuffer[TextBufferSize];
bool InputRedirected, BothFilesNamed;
bool IsConsoleDevice(std::uint16_t) { NotBuilt("IsConsoleDevice"); }
bool StdInRedirected() { NotBuilt("StdInRedirected"); }
bool StdOutRedirected() { NotBuilt("StdOutRedirected"); }
void StreamSetupInit() { NotBuilt("StreamSetup"); }
void RebindRedirectedStreams() { NotBuilt("RebindRedirectedStreams"); }
