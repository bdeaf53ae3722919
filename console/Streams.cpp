// console/Streams.cpp - the three text streams, the shared text buffer, the
// redirection test and the rebinding of redirected standard streams.
#include "console/Streams.hpp"
#include "store/XmsStore.hpp"
#include "platform/Dos.hpp"

TextFile InputText, OutputText, ConsoleText;
std::uint8_t TextBuffer[TextBufferSize];
bool InputRedirected, BothFilesNamed;

// A handle DOS refuses to describe (not open) counts as redirected.
bool IsConsoleDevice(std::uint16_t handle) {
    std::uint16_t info = 0;
    if (DosDeviceInfo(handle, info) != 0) return false;
    return (info & DevCharacter) != 0 && (info & (DevConsoleIn | DevConsoleOut)) != 0;
}

bool StdInRedirected() { return !IsConsoleDevice(0); }
bool StdOutRedirected() { return !IsConsoleDevice(1); }

void StreamSetupInit() { InputRedirected = StdInRedirected(); }

void RebindRedirectedStreams() {
    const CountedString standard{};
    if (StdOutRedirected()) {
        CloseFile(OutputText);
        AssignFile(OutputText, standard);
        RewriteFile(OutputText);
    }
    if (StdInRedirected()) {
        CloseFile(InputText);
        AssignFile(InputText, standard);
        ResetFile(InputText);
    }
}

void WriteNumber(TextFile& f, std::int32_t value) {
    CountedString digits;
    IntToStr(value, digits);
    WriteStr(f, digits);
}

void WriteCodeLine(TextFile& f, const char* text, const CountedString& name, std::uint16_t code) {
    WriteStr(f, text);
    WriteStr(f, name);
    WriteStr(f, " ");
    WriteNumber(f, code);
    WriteLn(f);
}

const CountedString& NameOrStdio(const CountedString& name) {
    static constexpr CountedString Stdio = {5, {'s', 't', 'd', 'i', 'o'}};
    return name.Len != 0 ? name : Stdio;
}

TextFile& OutputOrConsole() {
    return OutputText.Binding == BindFile && OutputText.Mode != TextOutput ? ConsoleText : OutputText;
}
