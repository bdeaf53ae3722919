// platform/TextFile.hpp - the language run time's text files: a binding (the console
// device, a standard handle or a named file), a state and a buffer, line reads and
// writes with CR LF, and the pending failure code (IOResult).
#pragma once
#include <cstdint>
#include "platform/CountedString.hpp"

enum TextBinding : std::uint8_t { BindConsole, BindStandard, BindFile };
enum TextMode : std::uint8_t { TextClosed, TextInput, TextOutput };

struct TextFile {
    TextBinding Binding;
    TextMode Mode;
    std::uint16_t Handle;          // DOS handle while open (0 or 1 for the standard ones)
    bool FlushEachWrite;           // a character device: flushed at the end of each write
    bool Replace;                  // output: goes to a new file that replaces Name at close
    // Output: an existing file keeps its bytes until the first write reaches it (asked
    // for before RewriteFile; cleared once the file is emptied or had nothing to keep).
    bool KeepUntilWritten;
    bool AtEnd;                    // input: ^Z met or no data left
    bool LargeReads;               // input: read in large pieces once a read fills the buffer
    CountedString Name;            // the bound name; empty for a standard handle
    std::uint8_t* Buf;             // current buffer: Own or one given by SetTextBuf
    std::uint32_t BufSize, Pos, End;
    // The buffer the program gave, while the host writes (or reads) through a larger
    // one of its own (null when not).
    std::uint8_t* GivenBuf;
    std::uint32_t GivenSize;
    std::uint8_t Own[128];
};

// Binding leaves the file closed; an earlier binding is dropped without a close.
void AssignFile(TextFile& f, const CountedString& name);   // empty: standard handle
void AssignConsoleDevice(TextFile& f);
void SetTextBuf(TextFile& f, std::uint8_t* buf, std::uint32_t size);

void ResetFile(TextFile& f);       // open for input (3Dh; handle 0 for an empty name)
void RewriteFile(TextFile& f);     // open for output (3Ch; handle 1 for an empty name)
void CloseFile(TextFile& f);       // an output's buffer is written out first
// A stop before the end: a replacement output is dropped (new file removed, the
// original kept), an output that kept its bytes so far keeps them (nothing written);
// any other file is closed as CloseFile does.
void AbandonFile(TextFile& f);

bool FileEof(TextFile& f);         // next character is ^Z, or no data is left
// An input open on the file that name names, whatever name it was opened by.
bool ReadsFile(TextFile& f, const CountedString& name);
// Next line into s: ends at CR (an LF right after it is consumed, also across a
// refill), at ^Z or at the end of the data; at most 255 characters are kept.
void ReadLn(TextFile& f, CountedString& s);

// Output to a disk file, written when its buffer is full: from here to its close the
// host writes it in pieces of several such buffers (LargePieceBytes of an 8192-byte one),
// as the bytes of a large output come.
constexpr std::uint32_t LargePieceBytes = 57344;   // seven 8192-byte buffers: one DOS write
void WriteInLargePieces(TextFile& f);
// Input: once a read fills the buffer and the file is a disk file with more to read,
// the host reads it in pieces of LargePieceBytes to its close, as the lines of a large
// input come (a small one costs no question).
void ReadInLargePieces(TextFile& f);
// Output: what fills whole buffers of the size the program gave is written now, as
// those buffers would have been; the rest stays.
void WriteWholeBuffers(TextFile& f);

// The next line where it lies in the buffer, when that is all ReadLn would do with it:
// it ends at a CR that is not the buffer's last byte, holds no LF and at most 255
// characters. Then it is taken as ReadLn takes it (the LF after the CR too) and true
// returned with its text; else nothing is taken. Called where FileEof said false.
bool TakeWholeLine(TextFile& f, const std::uint8_t*& text, std::uint32_t& length);
// Up to most lines taken one after another as TakeWholeLine takes each, until one is
// not whole in the buffer: how many, their texts in lines. Valid until the next read;
// each text is followed in the buffer by its CR and at least one more byte.
struct WholeLine {
    const std::uint8_t* Text;
    std::uint32_t Length;
};
std::uint32_t TakeWholeLines(TextFile& f, WholeLine* lines, std::uint32_t most);

void WriteText(TextFile& f, const char* p, std::uint32_t n);
void WriteStr(TextFile& f, const CountedString& s);
void WriteStr(TextFile& f, const char* z);
void WriteLn(TextFile& f);         // CR LF, and the end of a write statement
void EndWrite(TextFile& f);        // end of a write statement without a line end

// The pending failure code: while it is set every read and write does nothing.
std::uint16_t IoResult();          // take it: returns the code and clears it
bool IoPending();                  // a code is pending (not taken)

// Loading facts kept by ReadLn.
std::uint32_t LinesCut();          // lines longer than 255 characters
bool BareLineFeedSeen();           // an LF with no CR before it was read
bool UnixTextSeen();               // such an LF was read, and no CR at all
// A ^Z ended the input before text: a byte other than ^Z after it (never for a
// terminal: a ^Z typed there is the user's own end of the input, whatever is typed
// after it).
bool TextAfterEndMark();

#ifdef VURN_TEST_HOOKS
void TestResetTextFiles();          // clear the pending code and the loading facts
#endif
