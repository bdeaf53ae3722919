// driver/CommandLine.cpp - the command tail tokenized into the switch table and the
// parameter list, the switch queries and the password check.
#include "driver/CommandLine.hpp"
#include <cstring>
#include "console/Streams.hpp"
#include "driver/Digest.hpp"
#include "driver/Stop.hpp"
#include "driver/StringUtils.hpp"
#include "platform/DosProcess.hpp"
#include "platform/TextFile.hpp"

// Turns the command tail into a table of switches, indexed by switch character, and a list of the
// remaining texts. CommandLineInit fetches and trims the tail and hands it to ParseCommandLine,
// which clears earlier results and splits the line character by character, passing finished tokens
// to ProcessSwitchGroup or StoreText. These two share PendingSwitch, through which a text after a
// switch finds its entry. The queries read the results, so a parse must come first, and
// CheckPassword must run between the parse and IsDebugMode.
SwitchEntry SwitchTable[LastSwitchChar - FirstSwitchChar + 1];
CountedString ParamList[ParamRoom];
int ParamCount;
bool HelpRequested;
CountedString CommandTail;

namespace {
constexpr std::uint8_t TokenRoom = 128;
constexpr std::uint8_t NumberRoom = 35;
// Zero lies below FirstSwitchChar, so it cannot be mistaken for a real pending switch.
constexpr char NoSwitch = 0;
constexpr char Quote = '"';
constexpr char GroupDelims[] = "/";

char PendingSwitch;                // the switch a following text belongs to
bool PasswordMatched;            // the /@ text is the debug password
// The entries written since the table was last reset (a switch given makes its entry
// present before anything else is written to it): only these are reset, so that a
// parse touches the pages of the switches it was given and no others.
std::uint64_t Written[2];
}

static bool IsSwitchChar(unsigned char c) { return c >= FirstSwitchChar && c <= LastSwitchChar; }
// The index is not tested here, so c must have passed IsSwitchChar or be a constant in range: 'F'
// is 70, less 42 for '*', entry 28.
static SwitchEntry& EntryOf(char c) {
    return SwitchTable[static_cast<unsigned char>(c) - FirstSwitchChar];
}
static bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Flips the ASCII case bit, which makes sense for letters only, hence the IsLetter test before
// each use.
static char OtherCase(char c) { return static_cast<char>(c ^ 0x20); }
// ValueChars: the characters that may form a switch's number.
static bool InValueChars(char c) { return c == '-' || (c >= '0' && c <= '9'); }

static void AddToToken(CountedString& token, char c) {
    if (token.Len < TokenRoom) token.Text[token.Len++] = c;
}

// A pending switch takes one text and is then cleared: in /@="A"B the quoted A goes to '@' and B
// becomes a parameter. A later text for the same switch replaces the earlier one.
static void StoreText(const CountedString& text) {
    if (PendingSwitch != NoSwitch) {
        SwitchEntry& e = EntryOf(PendingSwitch);
        e.Text = text;
        e.HasText = true;
    } else if (ParamCount < ParamRoom) {
        ParamList[ParamCount++] = text;
    }
    // From the 32nd text on there is no room: only the first two are ever read.
    PendingSwitch = NoSwitch;
}

static void Quoted(const CountedString& token, CountedString& text) {
    text.Len = 0;
    AppendChar(text, Quote);
    AppendText(text, token);
    AppendChar(text, Quote);
}

[[noreturn]] static void InvalidSwitch(char c) {
    CountedString rest;
    AssignText(rest, &c, 1);
    AppendText(rest, " is not valid");
    StopWithLine(OutputText, "Error: switch ", rest, ExitBadCommandLine);
}

static void ProcessSwitchWord(const CountedString& word) {
    int j = 0;
    while (j < word.Len) {
        char c = word.Text[j];
        if (!IsSwitchChar(static_cast<unsigned char>(c))) InvalidSwitch(c);
        SwitchEntry& e = EntryOf(c);
        unsigned k = static_cast<unsigned char>(c) - FirstSwitchChar;
        Written[k / 64] |= std::uint64_t{1} << (k % 64);
        e.Present = true;
        PendingSwitch = c;
        ++j;
        int start = j;
        while (j < word.Len && InValueChars(word.Text[j])) ++j;
        if (j > start) {
            CountedString number;
            int n = j - start;
            AssignText(number, word.Text + start, n > NumberRoom ? NumberRoom : n);
            std::int32_t value;
            if (number.Len == 1 && number.Text[0] == '-')
                e.Value = SwitchMinusValue;
            else if (StrToLong(number, value))
                e.Value = value;
            // A number that does not convert leaves the value as it was.
        }
    }
}

static void ProcessSwitchGroup(const CountedString& group) {
    int words = WordCount(group, GroupDelims);
    for (int k = 1; k <= words; ++k) {
        CountedString word;
        ExtractWord(k, group, GroupDelims, word);
        if (word.Len > TokenRoom) word.Len = TokenRoom;
        ProcessSwitchWord(word);
    }
}

// The walk over a line: each switch group, each text and each blank outside quotes
// handed to the sink (Group, Text, Blank), in order.
template <class Sink>
static void Tokenize(const CountedString& line, Sink& sink) {
    CountedString token, quoted;
    token.Len = 0;
    bool inSwitch = false, inQuotes = false;
    auto flush = [&] {
        if (token.Len != 0) {
            if (inSwitch)
                sink.Group(token);
            else
                sink.Text(token);
        }
        token.Len = 0;
    };

    for (int i = 0; i < line.Len; ++i) {
        char c = line.Text[i];
        switch (c) {
        case ':':
        case '=':
            if (inSwitch && !inQuotes) {
                flush();
                inSwitch = false;
            } else {
                AddToToken(token, c);
            }
            break;
        case Quote:
            if (inQuotes && i + 1 < line.Len && line.Text[i + 1] == Quote) {
                AddToToken(token, Quote);   // a doubled quote inside quotes is one
                ++i;
            } else if (!inQuotes) {
                inQuotes = true;
                flush();
                inSwitch = false;
            } else {
                inQuotes = false;
                inSwitch = false;
                Quoted(token, quoted);      // a quoted text keeps its quotes
                sink.Text(quoted);
                token.Len = 0;
            }
            break;
        case '-':
            if (token.Len == 0 && !inQuotes)
                inSwitch = true;
            else
                AddToToken(token, c);
            break;
        case '/':
            if (inQuotes) {
                AddToToken(token, c);
            } else {
                // Inside a group the '/' only separates switches: /F/W is the group FW.
                if (!inSwitch && token.Len != 0) {
                    sink.Text(token);
                    token.Len = 0;
                }
                inSwitch = true;
            }
            break;
        case ' ':
            if (inQuotes) {
                AddToToken(token, c);
            } else {
                flush();
                inSwitch = false;
                sink.Blank();
            }
            break;
        default:
            AddToToken(token, c);
            break;
        }
    }

    if (token.Len != 0) {
        if (inSwitch) {
            sink.Group(token);
        } else if (inQuotes) {
            // A quote never closed is closed at the end, before the blank added to the line.
            --token.Len;
            if (token.Len != 0) {
                Quoted(token, quoted);
                sink.Text(quoted);
            }
        } else {
            sink.Text(token);
        }
    }
}

namespace {
// The tables filled.
struct TableSink {
    void Group(const CountedString& group) { ProcessSwitchGroup(group); }
    void Text(const CountedString& text) { StoreText(text); }
    void Blank() { PendingSwitch = NoSwitch; }
};

// Only the parameters counted, as the tables would take them: a text right after a
// switch group is the switch's. Nothing is stored and nothing stops the run.
struct CountingSink {
    int Params = 0;
    bool Pending = false;
    void Group(const CountedString&) { Pending = true; }
    void Text(const CountedString&) {
        if (!Pending) ++Params;
        Pending = false;
    }
    void Blank() { Pending = false; }
};
}

void ParseCommandLine(const CountedString& line) {
    ParamCount = 0;
    PendingSwitch = NoSwitch;
    HelpRequested = false;
    PasswordMatched = false;
    for (unsigned k = 0; k < sizeof SwitchTable / sizeof SwitchTable[0]; ++k) {
        if (!(Written[k / 64] >> (k % 64) & 1)) continue;
        SwitchEntry& e = SwitchTable[k];
        e.Present = false;
        e.Value = SwitchGivenNoValue;
        e.HasText = false;
        e.Text.Len = 0;
    }
    Written[0] = Written[1] = 0;

    TableSink tables;
    Tokenize(line, tables);
    HelpRequested = EntryOf('?').Present;
}

// One argument of the host's that the tokenizer alone would split into two or more
// names (a name with a blank): it goes into the tail quoted, one name.
static bool SplitsIntoNames(const CountedString& word) {
    CountedString line;
    TrimLine(word, line);
    AppendChar(line, ' ');
    CountingSink count;
    Tokenize(line, count);
    return count.Params > 1;
}

void CommandLineInit() {
    const CountedString none{};
    if (!DosCommandTail(CommandTail, SplitsIntoNames)) {
        // A cut tail could name another file: nothing is opened.
        StopWithLine(OutputText, "Error: command line longer than 127 characters", none, ExitBadCommandLine);
    }
    CountedString line;
    TrimLine(CommandTail, line);
    AppendChar(line, ' ');
    ParseCommandLine(line);
    // Only two names are used: a third (a wildcard's match) would leave the second
    // overwritten by a run that the user never asked for.
    if (ParamCount > 2) StopWithLine(OutputText, "Error: more than two file names", none, ExitBadCommandLine);
}

bool SwitchPresent(char c, bool exactCase) {
    if (!IsSwitchChar(static_cast<unsigned char>(c))) return false;
    if (EntryOf(c).Present) return true;
    if (exactCase) return false;
    return IsLetter(c) && EntryOf(OtherCase(c)).Present;
}

// The exact letter wins when both cases were given: with /x and /X- a call for 'X' returns
// SwitchMinusValue.
std::int32_t SwitchValue(char c, bool exactCase) {
    if (!IsSwitchChar(static_cast<unsigned char>(c))) return SwitchNotGiven;
    if (EntryOf(c).Present) return EntryOf(c).Value;
    if (exactCase) return SwitchNotGiven;
    if (IsLetter(c) && EntryOf(OtherCase(c)).Present) return EntryOf(OtherCase(c)).Value;
    return SwitchNotGiven;
}

// Parameters count from 1; a number outside the list gives an empty text, which SetUpOptions
// treats as a name not given.
void GetParam(int n, CountedString& out) {
    if (n < 1 || n > ParamCount)
        out.Len = 0;
    else
        out = ParamList[n - 1];
}

// Equal texts have equal digests; the program holds only the password's digest.
void CheckPassword(const char* passwordDigest) {
    const SwitchEntry& e = EntryOf('@');
    if (!e.Present || !e.HasText) return;
    char digest[DigestHexLen + 1];
    DigestHex(e.Text.Text, e.Text.Len, digest);
    if (std::strcmp(digest, passwordDigest) == 0) PasswordMatched = true;
}

bool IsDebugMode() { return PasswordMatched; }
