// console/Streams.hpp - the program's three text streams, the shared text buffer,
// the redirection test and the rebinding of redirected standard streams.
#pragma once
#include <cstdint>
#include "platform/TextFile.hpp"

extern TextFile InputText;         // the lines to sort
extern TextFile OutputText;        // the sorted lines; help, invalid switch, open failure
extern TextFile ConsoleText;       // prompts, messages, trace and report: always the screen
constexpr std::uint32_t TextBufferSize = 8192;
extern std::uint8_t TextBuffer[TextBufferSize];
extern bool InputRedirected;       // recorded once at start-up
extern bool BothFilesNamed;        // set by OpenAndLoad

bool IsConsoleDevice(std::uint16_t handle);
bool StdInRedirected();
bool StdOutRedirected();
void StreamSetupInit();            // start-up step 5
void RebindRedirectedStreams();
