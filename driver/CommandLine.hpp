// driver/CommandLine.hpp - the command tail turned into the switch table and the
// parameter list; the switch queries and the password check.
#pragma once
#include <cstdint>
#include "platform/CountedString.hpp"

constexpr std::int32_t SwitchGivenNoValue = INT32_MIN;      // 80000000h
constexpr std::int32_t SwitchMinusValue = INT32_MIN + 1;    // 80000001h
constexpr std::int32_t SwitchNotGiven = INT32_MIN + 2;      // 80000002h

constexpr int FirstSwitchChar = '*', LastSwitchChar = 'z';  // 81 entries
// Constant-initialised: the table starts out reset without the program touching it.
struct SwitchEntry {
    bool Present = false;
    std::int32_t Value = SwitchGivenNoValue;
    bool HasText = false;
    CountedString Text{};
};
extern SwitchEntry SwitchTable[LastSwitchChar - FirstSwitchChar + 1];

constexpr int ParamRoom = 31;
extern CountedString ParamList[ParamRoom];
extern int ParamCount;
extern bool HelpRequested;
extern CountedString CommandTail;

void CommandLineInit();            // start-up step 4
void ParseCommandLine(const CountedString& line);
bool SwitchPresent(char c, bool exactCase);
std::int32_t SwitchValue(char c, bool exactCase);
void GetParam(int n, CountedString& out);
// The '@' switch's text against the password's digest (DigestHex of the password).
void CheckPassword(const char* passwordDigest);
bool IsDebugMode();

