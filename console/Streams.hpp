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

// Message pieces shared by every module that reports on a stream.
void WriteNumber(TextFile& f, std::int32_t value);      // decimal, no field width
// text + name + one blank + code, then the line end ("Cannot create NAME 5").
void WriteCodeLine(TextFile& f, const char* text, const CountedString& name, std::uint16_t code);
const CountedString& NameOrStdio(const CountedString& name);   // "stdio" for an empty name
// The output stream, or the screen while the output is a file not open yet (the input
// file itself, created only after loading): a message there would reach no device.
TextFile& OutputOrConsole();
