// tests/fuzz/tail.cpp - any command tail of up to 127 bytes through the tokenizer, the
// switch table and the option set-up, against a reading of the tail rules of its own.
// Holds: no crash; nothing read past the tail (the bytes after it are poisoned); at
// most 31 texts kept; every query answers the model's value or sentinel; the
// invalid-switch stop exactly when a switch character lies outside '*' to 'z'; the
// help stop exactly for /? or /H; the options derived as the model derives them.
#include <sanitizer/asan_interface.h>
#include <cstdint>
#include <string>
#include <vector>
#include "FuzzSupport.hpp"
#include "TestSupport.hpp"
#include "console/Streams.hpp"
#include "driver/CommandLine.hpp"
#include "driver/Options.hpp"
#include "driver/SortOptions.hpp"
#include "driver/StringUtils.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/TextFile.hpp"
#include "store/XmsDriver.hpp"

namespace {

constexpr int First = '*', Last = 'z';
// Three sentinels at the bottom of the 32-bit range: a switch without a number, a switch followed
// by a lone minus, and a query for a switch that was not given.
constexpr std::int32_t NoValue = INT32_MIN, Minus = INT32_MIN + 1, NotGiven = INT32_MIN + 2;

// Number and text are independent: a switch can have both, either or neither. A repeated switch
// keeps its earlier number unless a new one converts.
struct Entry {
    bool present = false;
    std::int32_t value = NoValue;
    bool hasText = false;
    std::string text;
};

// The tail as the rules read it: switch groups after '/' or '-', texts between blanks,
// quoted texts kept with their quotes, a bad switch character ending the reading.
struct Reading {
    Entry table[Last - First + 1];
    std::vector<std::string> params;
    bool stopped = false;
    unsigned char badChar = 0;
    // No range check here: callers must keep c within First to Last.
    Entry& at(unsigned char c) { return table[c - First]; }
};

// These four are trimmed at the ends of the tail, but inside it only the space separates. A tab
// within a switch group is a bad switch character.
bool IsBlankish(unsigned char c) { return c == 9 || c == 10 || c == 13 || c == 32; }

std::string Trimmed(const std::string& s) {
    std::size_t end = s.size();
    while (end > 0 && IsBlankish(s[end - 1])) --end;
    std::size_t start = 0;
    while (start < end && IsBlankish(s[start])) ++start;
    return s.substr(start, end - start);
}

// A switch's number: only '-' and digits reach here, so a conversion is an optional
// minus and decimal digits that fit 32 signed bits.
bool Convert(const std::string& t, std::int32_t& v) {
    std::size_t k = 0;
    bool negative = false;
    if (k < t.size() && t[k] == '-') { negative = true; ++k; }
    // Catches the empty text and a lone minus, which the caller maps to its own sentinel.
    if (k == t.size()) return false;
    std::int64_t magnitude = 0;
    for (; k < t.size(); ++k) {
        if (t[k] < '0' || t[k] > '9') return false;
        magnitude = magnitude * 10 + (t[k] - '0');
        // Checked after each digit, so the 64-bit sum cannot overflow however long the number is.
        if (magnitude > 2147483648LL) return false;
    }
    // The negative side reaches one further: -2147483648 converts, 2147483648 does not.
    if (!negative && magnitude > 2147483647LL) return false;
    v = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
    return true;
}

struct Reader {
    Reading r;
    // The switch that would take the next text, or -1 for none. In "/A:foo" the colon ends the
    // group with A pending, so foo becomes A's text and not a parameter.
    int pending = -1;

    void Store(const std::string& text) {
        if (pending >= 0) {
            r.at(static_cast<unsigned char>(pending)).text = text;
            r.at(static_cast<unsigned char>(pending)).hasText = true;
        } else if (r.params.size() < 31) {
            r.params.push_back(text);
        }
        // A switch takes one text; the next one without a new switch is a parameter.
        pending = -1;
    }

    // False when a bad character stopped the reading.
    bool Group(const std::string& group) {
        std::size_t p = 0;
        while (p < group.size()) {
            while (p < group.size() && group[p] == '/') ++p;
            std::size_t q = p;
            while (q < group.size() && group[q] != '/') ++q;
            std::string word = group.substr(p, q - p).substr(0, 128);
            p = q;
            // No step in the loop header: each pass moves j past one switch character and the
            // number after it.
            for (std::size_t j = 0; j < word.size();) {
                unsigned char c = static_cast<unsigned char>(word[j]);
                // Digits lie inside the range, so a digit that does not follow a switch is a
                // switch itself: "/12" is switch '1' with value 2.
                if (c < First || c > Last) {
                    r.stopped = true;
                    r.badChar = c;
                    // Switches read before the bad character stay set, and the table check
                    // compares them after the stop too.
                    return false;
                }
                r.at(c).present = true;
                // The last switch of a group wins: "/AB:x" gives x to B.
                pending = c;
                std::size_t start = ++j;
                while (j < word.size() && (word[j] == '-' || (word[j] >= '0' && word[j] <= '9'))) ++j;
                if (j == start) continue;
                // Only 35 characters count towards the number, but j has already passed the whole
                // run, so the rest is not read as switches.
                std::string number = word.substr(start, j - start).substr(0, 35);
                std::int32_t v;
                // A run that does not convert, such as "1-2" or "3000000000", leaves the value as
                // it was.
                if (number == "-") r.at(c).value = Minus;
                else if (Convert(number, v)) r.at(c).value = v;
            }
        }
        return true;
    }

    void Read(const std::string& tail) {
        // The added blank flushes the last token through the same branch as any other.
        std::string line = Trimmed(tail) + " ";
        std::string token;
        bool inSwitch = false, inQuotes = false;
        auto add = [&](char c) { if (token.size() < 128) token += c; };
        auto flush = [&]() -> bool {
            bool go = true;
            if (!token.empty()) go = inSwitch ? Group(token) : (Store(token), true);
            token.clear();
            return go;
        };
        for (std::size_t i = 0; i < line.size(); ++i) {
            char c = line[i];
            // Only the first separator after a switch counts: in "/A:C:x" the second colon finds
            // inSwitch false and stays in the text "C:x".
            if ((c == ':' || c == '=') && inSwitch && !inQuotes) {
                if (!flush()) return;
                inSwitch = false;
            } else if (c == '"') {
                // A doubled quote inside quotes stands for one quote character and does not close
                // the text.
                if (inQuotes && i + 1 < line.size() && line[i + 1] == '"') {
                    add('"');
                    ++i;
                } else if (!inQuotes) {
                    inQuotes = true;
                    // What precedes the quote is finished first. For /A"x y" this makes A pending,
                    // so the quoted text goes to A without a colon.
                    if (!flush()) return;
                    inSwitch = false;
                } else {
                    inQuotes = inSwitch = false;
                    // Stored even when empty, as a text of two quotes.
                    Store("\"" + token + "\"");
                    token.clear();
                }
            } else if (c == '-' && token.empty() && !inQuotes) {
                // Holds after a separator too: "/A:-5" gives switch '5', not the text -5 for A.
                // With a token under way the minus is an ordinary character, as in "foo-bar" or
                // "/A-".
                inSwitch = true;
            } else if (c == '/' && !inQuotes) {
                // Text directly before a slash ends there: "foo/A" is the parameter foo, then
                // switch A. Within a group the slash is dropped, so "/A/B" reaches Group as "AB".
                if (!inSwitch && !token.empty()) {
                    Store(token);
                    token.clear();
                }
                inSwitch = true;
            } else if (c == ' ' && !inQuotes) {
                if (!flush()) return;
                inSwitch = false;
                // A blank breaks the link between switch and text: "/A foo" and "/A: foo" both
                // make foo a parameter.
                pending = -1;
            } else {
                add(c);
            }
        }
        if (token.empty()) return;
        if (inSwitch) {
            Group(token);
        } else if (inQuotes) {
            // An unclosed quote has swallowed the added blank, which comes off here. With a tail
            // of 127 bytes the token holds at most 127 characters, so the 128 limit cannot have
            // cut that blank.
            token.pop_back();
            if (!token.empty()) Store("\"" + token + "\"");
        } else {
            Store(token);
        }
    }
};

bool IsLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool Present(Reading& r, int c, bool exact) {
    if (c < First || c > Last) return false;
    if (r.at(static_cast<unsigned char>(c)).present) return true;
    // Flipping 0x20 swaps the case of a letter. The letter test also keeps the index in the table:
    // '?' would become 31, below First.
    return !exact && IsLetter(c) && r.at(static_cast<unsigned char>(c ^ 0x20)).present;
}

std::int32_t Value(Reading& r, int c, bool exact) {
    if (c < First || c > Last) return NotGiven;
    // The case asked for wins even without a number: after "/A /a5" a query for A gives NoValue,
    // not 5.
    if (r.at(static_cast<unsigned char>(c)).present) return r.at(static_cast<unsigned char>(c)).value;
    if (!exact && IsLetter(c) && r.at(static_cast<unsigned char>(c ^ 0x20)).present)
        return r.at(static_cast<unsigned char>(c ^ 0x20)).value;
    return NotGiven;
}

std::string Upper79(const std::string& s) {
    std::string u = s.substr(0, 79);
    for (char& c : u)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return u;
}

// The tail's bytes in a CountedString whose unused room is poisoned: a read past the
// tail is an AddressSanitizer report.
alignas(8) CountedString Raw;
alignas(8) CountedString Line;
// Covers the room from the current length on, so call it only once the text has its final length.
void Poison(CountedString& s) { __asan_poison_memory_region(s.Text + s.Len, 255u - s.Len); }
// Lifts the whole buffer whatever its length now is. Both buffers are static and written again for
// the next input.
void Unpoison(CountedString& s) { __asan_unpoison_memory_region(s.Text, 255u); }

void CheckTable(Reading& want, const std::string& tail) {
    for (int c = First; c <= Last; ++c) {
        const SwitchEntry& got = SwitchTable[c - First];
        Entry& e = want.at(static_cast<unsigned char>(c));
        auto at = [&] { return "switch '" + std::string(1, static_cast<char>(c)) + "' of tail " + Shown(tail); };
        EXPECT_FUZZ(got.Present == e.present, "Present of " + at());
        EXPECT_FUZZ(got.Value == e.value, "Value of " + at() + ": " + std::to_string(got.Value) +
                                         " for " + std::to_string(e.value));
        EXPECT_FUZZ(got.HasText == e.hasText && (!e.hasText || Str(got.Text) == e.text),
               "Text of " + at() + ": " + Shown(Str(got.Text)) + " for " + Shown(e.text));
    }
    EXPECT_FUZZ(ParamCount >= 0 && ParamCount <= 31, "more than 31 texts kept for " + Shown(tail));
    EXPECT_FUZZ(ParamCount == static_cast<int>(want.params.size()),
           "parameter count " + std::to_string(ParamCount) + " for " + std::to_string(want.params.size()) +
               " of tail " + Shown(tail));
    // Goes past both ends of the valid range: 0 and numbers above the count must give an empty
    // text.
    for (int n = 0; n <= 33; ++n) {
        CountedString p;
        GetParam(n, p);
        std::string expect = n >= 1 && n <= static_cast<int>(want.params.size()) ? want.params[n - 1] : "";
        EXPECT_FUZZ(Str(p) == expect, "GetParam(" + std::to_string(n) + ") " + Shown(Str(p)) + " for " +
                                     Shown(expect) + " of tail " + Shown(tail));
    }
}

void CheckQueries(Reading& want, const std::string& tail) {
    for (int c = 0; c < 256; ++c) {
        for (bool exact : {false, true}) {
            // Bytes from 128 up can turn negative as char, while the model gets the plain number;
            // both must treat them as outside the table.
            char ch = static_cast<char>(c);
            auto at = [&] { return "query of " + std::to_string(c) + (exact ? " exact" : "") + " for tail " + Shown(tail); };
            EXPECT_FUZZ(SwitchPresent(ch, exact) == Present(want, c, exact), "SwitchPresent " + at());
            std::int32_t v = SwitchValue(ch, exact);
            EXPECT_FUZZ(v == Value(want, c, exact), "SwitchValue " + at() + ": " + std::to_string(v));
        }
    }
    EXPECT_FUZZ(HelpRequested == want.at('?').present, "HelpRequested for tail " + Shown(tail));
}

void CheckOptions(Reading& want, const std::string& tail) {
    std::int32_t plus = Value(want, '+', false);
    // The remainder keeps the sign, and the sentinels pass through it too: NoValue gives 0, Minus
    // -65535 and NotGiven -65534. So "/+" means column 0, no "/+" means column 1, and "/+70000"
    // wraps to 4464.
    std::int32_t column = plus % 65536;
    if (column < 0) column = 1;
    auto at = [&] { return " for tail " + Shown(tail); };
    EXPECT_FUZZ(SortColumn == column && SortColumn >= 0 && SortColumn <= 65535,
           "SortColumn " + std::to_string(SortColumn) + " for " + std::to_string(column) + at());
    EXPECT_FUZZ(IgnoreCase == Present(want, 'I', false), "IgnoreCase" + at());
    EXPECT_FUZZ(Descending == Present(want, 'D', false), "Descending" + at());
    EXPECT_FUZZ(TrimWhitespace == Present(want, 'W', false), "TrimWhitespace" + at());
    EXPECT_FUZZ(StatsEnabled == !Present(want, 'N', false), "StatsEnabled" + at());
    EXPECT_FUZZ(FastMode == Present(want, 'F', false), "FastMode" + at());
    EXPECT_FUZZ(KeyTransform == (column > 1 || IgnoreCase), "KeyTransform" + at());
    // "/X-" turns XMS off; "/X", "/X5" or no switch at all leave it on.
    EXPECT_FUZZ(XmsAllowed == (Value(want, 'X', false) != Minus), "XmsAllowed" + at());
    Entry& debug = want.at('@');
    bool debugOn = debug.present && debug.hasText && debug.text == VURN_DEBUG_PASSWORD;
    EXPECT_FUZZ(DebugMode == debugOn, "DebugMode" + at());
    // Follows the switch's number whether or not the text turned debugging on.
    EXPECT_FUZZ(StepSpeed == Value(want, '@', false), "StepSpeed" + at());
    // A quoted name keeps its quotes, and they count towards the 79 characters.
    std::string in = want.params.size() > 0 ? Upper79(want.params[0]) : "";
    std::string out = want.params.size() > 1 ? Upper79(want.params[1]) : "";
    EXPECT_FUZZ(Str(InputName) == in, "InputName " + Shown(Str(InputName)) + at());
    EXPECT_FUZZ(Str(OutputName) == out, "OutputName " + Shown(Str(OutputName)) + at());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 127) size = 127;    // DOS hands over at most 127 characters
    const std::string tail(reinterpret_cast<const char*>(data), size);
    Reader model;
    model.Read(tail);
    Reading& want = model.r;

    FreshStandIns();
    XmsDetect();
    CaptureScreenStreams();   // OutputText where start-up has it: the console unit

    // As the start-up reads it: trimmed, one blank added.
    AssignText(Raw, tail.data(), tail.size());
    Poison(Raw);
    TrimLine(Raw, Line);
    // Raw is poisoned only while TrimLine reads it; Line must stay open until the blank is
    // appended, since that writes past its length.
    Unpoison(Raw);
    AppendChar(Line, ' ');
    Poison(Line);
    int code = 0;
    bool returned = RunToStop([] { ParseCommandLine(Line); }, code);
    Unpoison(Line);

    EXPECT_FUZZ(returned == !want.stopped, std::string("invalid-switch stop ") + (returned ? "not taken" : "taken") +
                                          " for tail " + Shown(tail));
    // Runs before the stop is handled, so a partly read tail is compared as well.
    CheckTable(want, tail);
    if (!returned) {
        std::string screen = CapturedConsole();
        std::string message = "Error: switch " + std::string(1, static_cast<char>(want.badChar)) + " is not valid\r\n";
        EXPECT_FUZZ(code == 1, "invalid-switch stop with code " + std::to_string(code));
        EXPECT_FUZZ(screen == message, "invalid-switch message " + Shown(screen) + " for tail " + Shown(tail));
        return 0;
    }
    CheckQueries(want, tail);

    bool help = Present(want, '?', false) || Present(want, 'H', false);
    returned = RunToStop([] { SetUpOptions(); }, code);
    EXPECT_FUZZ(returned == !help, std::string("help stop ") + (returned ? "not taken" : "taken") + " for tail " +
                                  Shown(tail));
    if (!returned) {
        // Help ends with code 0, an invalid switch with code 1.
        EXPECT_FUZZ(code == 0, "help stop with code " + std::to_string(code));
        return 0;
    }
    CheckOptions(want, tail);
    return 0;
}
