#include "platform/TextFile.hpp"
#include "platform/NotBuilt.hpp"
void AssignFile(TextFile&, const CountedString&) { NotBuilt("AssignFile"); }
void AssignConsoleDevice(TextFile&) { NotBuilt("AssignConsoleDevice"); }
void SetTextBuf(TextFile&, std::uint8_t*, std::uint32_t) { NotBuilt("SetTextBuf"); }
void ResetFile(TextFile&) { NotBuilt("ResetFile"); }
void RewriteFile(TextFile&) { NotBuilt("RewriteFile"); }
void CloseFile(TextFile&) { NotBuilt("CloseFile"); }
void AbandonFile(TextFile&) { NotBuilt("AbandonFile"); }
bool FileEof(TextFile&) { NotBuilt("FileEof"); }
void ReadLn(TextFile&, CountedString&) { NotBuilt("ReadLn"); }
void WriteText(TextFile&, const char*, std::uint32_t) { NotBuilt("WriteText"); }
void WriteStr(TextFile&, const CountedString&) { NotBuilt("WriteStr"); }
void WriteStr(TextFile&, const char*) { NotBuilt("WriteStr"); }
void WriteLn(TextFile&) { NotBuilt("WriteLn"); }
void EndWrite(TextFile&) { NotBuilt("EndWrite"); }
std::uint16_t IoResult() { NotBuilt("IoResult"); }
bool IoPending() { NotBuilt("IoPending"); }
std::uint32_t LinesCut() { NotBuilt("LinesCut"); }
bool BareLineFeedSeen() { NotBuilt("BareLineFeedSeen"); }
