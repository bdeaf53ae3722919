// console/Streams.cpp - the three text streams, the shared text buffer, the
// redirection test, the rebinding of redirected standard streams, and the number and
// message pieces written on them.
#include "console/Streams.hpp"
#include "platform/DosFiles.hpp"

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

void AppendDecimal(CountedString& s, std::uint32_t value) {
    char digits[10];
    int k = 0;
    do {
        digits[k++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (k > 0) AppendChar(s, digits[--k]);
}

void IntToStr(std::int32_t value, CountedString& out) {
    out.Len = 0;
    if (value < 0) AppendChar(out, '-');
    // The magnitude in unsigned arithmetic, so that -2147483648 has one too.
    AppendDecimal(out, value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value));
}

void WriteNumber(TextFile& f, std::int32_t value) {
    CountedString digits;
    IntToStr(value, digits);
    WriteStr(f, digits);
}

void WriteLine(TextFile& f, const char* head, const CountedString& rest) {
    WriteStr(f, head);
    WriteStr(f, rest);
    WriteLn(f);
}

void NameAndCode(const CountedString& name, std::uint16_t code, CountedString& out) {
    out = name;
    AppendChar(out, ' ');
    AppendDecimal(out, code);
}

const CountedString& NameOrStdio(const CountedString& name) {
    static constexpr CountedString Stdio = {5, {'s', 't', 'd', 'i', 'o'}};
    return name.Len != 0 ? name : Stdio;
}

TextFile& OutputOrConsole() { return OutputText.Binding == BindFile ? ConsoleText : OutputText; }
