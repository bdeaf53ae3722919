// console/Streams.hpp - the program's three text streams, the shared text buffer,
// the redirection test, the rebinding of redirected standard streams, and the number
// and message pieces written on them.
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

// Numbers in decimal, no field width: the text of a signed value (a leading minus
// when negative), an unsigned value appended, a signed value written.
void IntToStr(std::int32_t value, CountedString& out);
void AppendDecimal(CountedString& s, std::uint32_t value);
void WriteNumber(TextFile& f, std::int32_t value);

// Message pieces shared by every module that reports on a stream.
void WriteLine(TextFile& f, const char* head, const CountedString& rest);   // then CR LF
// name + one blank + code: the tail of a failed call's line ("Cannot create NAME 5").
void NameAndCode(const CountedString& name, std::uint16_t code, CountedString& out);
const CountedString& NameOrStdio(const CountedString& name);   // "stdio" for an empty name
// The output stream, or the screen when the output is a named file: a file named as
// the output never holds a message instead of its lines (and one not open yet, the
// input file itself, would take none).
TextFile& OutputOrConsole();
