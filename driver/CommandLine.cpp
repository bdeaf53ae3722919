#include "driver/CommandLine.hpp"
#include "platform/NotBuilt.hpp"
SwitchEntry SwitchTable[LastSwitchChar - FirstSwitchChar + 1];
CountedString ParamList[ParamRoom];
int ParamCount;
bool HelpRequested;
CountedString CommandTail;
void CommandLineInit() { NotBuilt("CommandLine"); }
void ParseCommandLine(const CountedString&) { NotBuilt("ParseCommandLine"); }
bool SwitchPresent(char, bool) { NotBuilt("SwitchPresent"); }
std::int32_t SwitchValue(char, bool) { NotBuilt("SwitchValue"); }
void GetParam(int, CountedString&) { NotBuilt("GetParam"); }
void CheckPassword(const CountedString&) { NotBuilt("CheckPassword"); }
bool IsDebugMode() { NotBuilt("IsDebugMode"); }
void TrimLine(const CountedString&, CountedString&) { NotBuilt("TrimLine"); }
bool StrToLong(const CountedString&, std::int32_t&) { NotBuilt("StrToLong"); }
int WordCount(const CountedString&, const char*) { NotBuilt("WordCount"); }
void ExtractWord(int, const CountedString&, const char*, CountedString&) { NotBuilt("ExtractWord"); }
