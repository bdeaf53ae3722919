// platform/TextFile.cpp - the run time's text files over the DOS handles and the
// console device: buffered line reads and writes and the pending failure code.
#include "platform/TextFile.hpp"
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "platform/CrtKeyboard.hpp"
#include "platform/CrtScreen.hpp"
#include "platform/DosFiles.hpp"
#include "platform/DosRewrite.hpp"

namespace {
std::uint16_t PendingCode;         // the IOResult of the run time
std::uint32_t CutLines;            // lines longer than 255 characters read so far
bool BareLineFeed;                 // an LF not right after a CR was read
bool LineEndCR;                    // a line ended at a CR
bool EndMarkWithText;              // a ^Z ended an input with more text after it
}

constexpr std::uint16_t FileNotOpenForInput = 104, FileNotOpenForOutput = 105;
constexpr std::uint16_t ShortWrite = 101;
constexpr std::uint32_t OwnBufferSize = sizeof(TextFile::Own);
constexpr std::uint32_t LargestBuffer = 65535;   // one DOS read or write
constexpr std::uint8_t CR = 13, LF = 10, CtrlZ = 26;

namespace {
// The host's writes of a large output: the program's buffer (8192 bytes, or the
// file's own 128) stands for a larger one of the host's, a multiple of it, so that a
// host write carries several of them. The bytes, their order and the failure codes
// stay; only the host's calls are fewer. For one file at a time, and only where the
// buffer is written when full (no device flushed at each write).
constexpr std::uint32_t HostWriteBytes = LargePieceBytes;
constexpr std::uint32_t HostWriteSmallest = 128;
static_assert(LargePieceBytes <= HostWriteBytes && LargePieceBytes <= 65535, "a large read is one DOS read");
alignas(64) std::uint8_t HostWriteBuffer[HostWriteBytes];
TextFile* HostWriteOwner;
}

static void SetPending(std::uint16_t code) {
    if (PendingCode == 0) PendingCode = code;
}

// The program's buffer back in place of the host's, nothing held in it.
static void GiveBackHostBuffer(TextFile& f) {
    if (!f.GivenBuf) return;
    f.Buf = f.GivenBuf;
    f.BufSize = f.GivenSize;
    f.GivenBuf = nullptr;
    f.GivenSize = 0;
    if (HostWriteOwner == &f) HostWriteOwner = nullptr;
}

static void UseOwnBuffer(TextFile& f) {
    GiveBackHostBuffer(f);
    f.Buf = f.Own;
    f.BufSize = OwnBufferSize;
}

// A zero-initialised stream has no buffer yet: it gets its own.
static void EnsureBuffer(TextFile& f) {
    if (f.Buf == nullptr || f.BufSize == 0) UseOwnBuffer(f);
}

static bool IsCharacterDevice(std::uint16_t handle) {
    std::uint16_t info = 0;
    return DosDeviceInfo(handle, info) == 0 && (info & DevCharacter) != 0;
}

// An output that kept its bytes so far is emptied now; false when that failed (its code
// left). A break taken on the way stops the run with the bytes still kept.
static bool EmptyKept(TextFile& f) {
    std::uint16_t code = DosEmptyFile(f.Handle);
    f.KeepUntilWritten = false;
    if (code != 0) SetPending(code);
    return code == 0;
}

// Write out what the output buffer holds. Nothing is sent while a code is pending;
// a failure leaves its code, except on the screen, which loses text silently.
static void SendBytes(TextFile& f, const std::uint8_t* data, std::uint32_t n) {
    if (n == 0 || PendingCode != 0) return;
    if (f.Binding == BindConsole) {
        CrtWrite(reinterpret_cast<const char*>(data), n);
        return;
    }
    if (f.KeepUntilWritten && !EmptyKept(f)) return;
    std::uint16_t done = 0;
    std::uint16_t code = DosWrite(f.Handle, data, static_cast<std::uint16_t>(n), done);
    if (code == 0 && done < n) code = ShortWrite;
    if (code != 0 && !DosIsConsoleHandle(f.Handle)) SetPending(code);
}

static void FlushBuffer(TextFile& f) {
    std::uint32_t n = f.Pos;
    f.Pos = 0;
    SendBytes(f, f.Buf, n);
}

// The host's reads of a large input: a disk file with more to read is read through
// the host's large buffer while no output writes through it (a load ends before its
// output is written). The program's buffer stands for it; the bytes and the failure
// codes stay, only the host's calls are fewer. A pipe or a device keeps the program's
// reads. Asked once, where the buffer is used up.
static void TakeLargeReads(TextFile& f) {
    f.LargeReads = false;
    if (f.GivenBuf || HostWriteOwner || f.BufSize >= LargePieceBytes || !DosMoreOnDisk(f.Handle)) return;
    f.GivenBuf = f.Buf;
    f.GivenSize = f.BufSize;
    f.Buf = HostWriteBuffer;
    f.BufSize = LargePieceBytes;
    HostWriteOwner = &f;
}

// Next piece of input into the buffer; false at the end of the data or on a failure
// (which leaves its code). The end is kept, so nothing is read after it.
static bool FillBuffer(TextFile& f) {
    if (f.LargeReads && f.End == f.BufSize && f.Pos == f.End) TakeLargeReads(f);
    f.Pos = f.End = 0;
    if (f.AtEnd) return false;
    std::uint16_t want = static_cast<std::uint16_t>(f.BufSize), got = 0, code;
    if (f.Binding == BindConsole)
        code = CrtRead(reinterpret_cast<char*>(f.Buf), want, got);
    else
        code = DosRead(f.Handle, f.Buf, want, got);
    if (code != 0) {
        SetPending(code);
        got = 0;
    }
    if (got > want) got = want;
    f.End = got;
    if (got == 0) f.AtEnd = true;
    return got != 0;
}

// An earlier binding is dropped without a close, but nothing written is lost and no
// named file's handle is left open.
static void DropBinding(TextFile& f) {
    if (f.Mode == TextOutput) FlushBuffer(f);
    if (f.Mode != TextClosed && f.Binding == BindFile) {
        if (f.Mode == TextOutput && f.Replace)
            DosDiscardReplacement();
        else
            DosClose(f.Handle);
    }
}

static void Bind(TextFile& f, TextBinding binding) {
    DropBinding(f);
    f.Binding = binding;
    f.Mode = TextClosed;
    f.Handle = 0;
    f.FlushEachWrite = false;
    f.Replace = false;
    f.KeepUntilWritten = false;
    f.AtEnd = false;
    f.LargeReads = false;
    f.Pos = f.End = 0;
    UseOwnBuffer(f);
}

void WriteInLargePieces(TextFile& f) {
    if (f.Mode != TextOutput || f.FlushEachWrite || f.Binding == BindConsole || f.GivenBuf) return;
    // A pipe keeps the program's pieces: a large write there may wait for its reader
    // part done, where a break must find it between writes.
    if (!DosWritesDiskFile(f.Handle)) return;
    if (HostWriteOwner && HostWriteOwner != &f) return;
    std::uint32_t size = f.BufSize;
    if (size < HostWriteSmallest || HostWriteBytes / size < 2) return;
    // What the buffer holds goes along: the host's writes then end where every
    // seventh of the program's would.
    std::memcpy(HostWriteBuffer, f.Buf, f.Pos);
    f.GivenBuf = f.Buf;
    f.GivenSize = size;
    f.Buf = HostWriteBuffer;
    f.BufSize = HostWriteBytes / size * size;
    HostWriteOwner = &f;
}

void ReadInLargePieces(TextFile& f) {
    if (f.Mode == TextInput && f.Binding != BindConsole) f.LargeReads = true;
}

void AssignFile(TextFile& f, const CountedString& name) {
    Bind(f, name.Len == 0 ? BindStandard : BindFile);
    f.Name = name;
}

void AssignConsoleDevice(TextFile& f) {
    Bind(f, BindConsole);
    f.Name.Len = 0;
}

void SetTextBuf(TextFile& f, std::uint8_t* buf, std::uint32_t size) {
    EnsureBuffer(f);
    if (buf == nullptr || size == 0) {
        buf = f.Own;
        size = OwnBufferSize;
    }
    if (size > LargestBuffer) size = LargestBuffer;
    if (f.Mode == TextOutput) {
        FlushBuffer(f);
        GiveBackHostBuffer(f);
    } else if (f.Mode == TextInput) {
        // Unread input moves along; a buffer too small for it is not taken.
        std::uint32_t left = f.End - f.Pos;
        if (left > size) return;
        std::memmove(buf, f.Buf + f.Pos, left);
        f.Pos = 0;
        f.End = left;
        // The host's large buffer is let go: the given one replaces it.
        if (f.GivenBuf) {
            f.GivenBuf = nullptr;
            f.GivenSize = 0;
            if (HostWriteOwner == &f) HostWriteOwner = nullptr;
        }
    }
    f.Buf = buf;
    f.BufSize = size;
}

// Reset and Rewrite close what the file held open and start with an empty buffer.
static void StartOver(TextFile& f) {
    EnsureBuffer(f);
    if (f.Mode != TextClosed) CloseFile(f);
    f.Pos = f.End = 0;
    f.AtEnd = false;
}

void ResetFile(TextFile& f) {
    StartOver(f);
    f.FlushEachWrite = false;
    if (f.Binding == BindFile) {
        std::uint16_t handle = 0;
        std::uint16_t code = DosOpen(f.Name, handle);
        if (code != 0) {
            SetPending(code);
            return;
        }
        f.Handle = handle;
    } else {
        f.Handle = 0;
    }
    f.Mode = TextInput;
}

void RewriteFile(TextFile& f) {
    StartOver(f);
    bool keep = f.KeepUntilWritten;   // asked for: only a named file's bytes are kept
    f.KeepUntilWritten = false;
    if (f.Binding == BindConsole) {
        f.Handle = 1;
        f.FlushEachWrite = true;
        f.Mode = TextOutput;
        return;
    }
    std::uint16_t handle = 1;
    if (f.Binding == BindFile) {
        std::uint16_t code;
        if (f.Replace) {
            code = DosCreateReplacement(f.Name, handle);
            if (code == DosReplaceUnavailable) {
                // No new file can be made beside it: the file is emptied in place.
                f.Replace = false;
                code = DosCreateInPlace(f.Name, handle);
            }
        } else if (keep) {
            // Held from its open until it is closed, as a file sorted onto itself.
            code = DosCreateHeld(f.Name, handle, f.KeepUntilWritten);
            if (code) f.KeepUntilWritten = false;
        } else {
            code = DosCreate(f.Name, handle);
        }
        if (code != 0) {
            SetPending(code);
            return;
        }
    }
    f.Handle = handle;
    f.FlushEachWrite = IsCharacterDevice(handle);
    f.Mode = TextOutput;
}

void CloseFile(TextFile& f) {
    if (f.Mode == TextClosed) return;
    bool output = f.Mode == TextOutput;
    if (output) FlushBuffer(f);
    // Nothing was written: what is sorted is nothing, and so is the file.
    if (output && f.KeepUntilWritten && PendingCode == 0) EmptyKept(f);
    if (f.Binding == BindFile) {
        if (output && f.Replace) {
            // An output that failed on the way never replaces the original.
            if (PendingCode != 0) {
                DosDiscardReplacement();
            } else {
                std::uint16_t code = DosCommitReplacement(f.Handle);
                if (code != 0) SetPending(code);
            }
        } else {
            std::uint16_t code = DosClose(f.Handle);
            if (code != 0 && output) SetPending(code);
        }
    }
    f.Mode = TextClosed;
    f.Pos = f.End = 0;
    f.LargeReads = false;
    GiveBackHostBuffer(f);
}

void AbandonFile(TextFile& f) {
    if (f.Mode == TextOutput && f.Binding == BindFile && (f.Replace || f.KeepUntilWritten)) {
        f.Pos = 0;
        if (f.Replace)
            DosDiscardReplacement();
        else
            DosClose(f.Handle);
        f.KeepUntilWritten = false;
        f.Mode = TextClosed;
        GiveBackHostBuffer(f);
        return;
    }
    CloseFile(f);
}

static bool AllEndMarks(const std::uint8_t* p, std::uint32_t n) {
    for (std::uint32_t k = 0; k < n; ++k)
        if (p[k] != CtrlZ) return false;
    return true;
}

// Whether text follows the ^Z at f.Pos: a byte other than ^Z in the read that brought
// it, or in a file on the disk past it, which is read on to see. More ^Z is the end
// mark padded out (CP/M and XMODEM fill the last 128-byte record with it), no text.
// A pipe is not read on: it could block. The buffer is used up by the look.
static bool TextAfter(TextFile& f) {
    if (!AllEndMarks(f.Buf + f.Pos + 1, f.End - f.Pos - 1)) return true;
    if (!DosMoreOnDisk(f.Handle)) return false;
    f.Pos = f.End = 0;
    for (;;) {
        std::uint16_t got = 0;
        // A read that fails leaves it unknown: counted as text, so nothing is lost.
        if (DosRead(f.Handle, f.Buf, static_cast<std::uint16_t>(f.BufSize), got) != 0) return true;
        if (got == 0) return false;
        if (!AllEndMarks(f.Buf, got < f.BufSize ? got : f.BufSize)) return true;
    }
}

// The ^Z at f.Pos ends the input; the first time, whether text follows it. Once an
// input, never per line.
static void MeetEndMark(TextFile& f) {
    if (f.AtEnd) return;
    f.AtEnd = true;
    if (f.Binding == BindConsole || DosReadsTerminal(f.Handle)) return;
    if (TextAfter(f)) EndMarkWithText = true;
}

bool ReadsFile(TextFile& f, const CountedString& name) {
    return f.Mode == TextInput && f.Binding != BindConsole && DosReadsFile(f.Handle, name);
}

bool FileEof(TextFile& f) {
    if (PendingCode != 0) return true;
    if (f.Mode != TextInput) {
        SetPending(FileNotOpenForInput);
        return true;
    }
    if (f.Pos == f.End && !FillBuffer(f)) return true;
    if (f.Buf[f.Pos] == CtrlZ) {
        MeetEndMark(f);
        return true;
    }
    return false;
}

// Offset of the first CR, LF or ^Z in p[0, n), or n: one pass, 16 bytes a step. The
// steps may load up to readable bytes (at least n) from p, the buffer's own bytes past
// the data, so that the last step of a short line is a masked one, not a byte loop.
static inline std::uint32_t FindLineStop(const std::uint8_t* p, std::uint32_t n, std::uint32_t readable) {
    std::uint32_t k = 0;
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8(CR), lf = _mm_set1_epi8(LF), z = _mm_set1_epi8(CtrlZ);
    for (; k < n && k + 16 <= readable; k += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)),
                                   _mm_cmpeq_epi8(v, z));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (n - k < 16) mask &= (1u << (n - k)) - 1u;
        if (mask) return k + static_cast<std::uint32_t>(__builtin_ctz(mask));
    }
#else
    (void)readable;
#endif
    for (; k < n; ++k)
        if (p[k] == CR || p[k] == LF || p[k] == CtrlZ) return k;
    return n;
}

void ReadLn(TextFile& f, CountedString& s) {
    s.Len = 0;
    if (PendingCode != 0) return;
    if (f.Mode != TextInput) {
        SetPending(FileNotOpenForInput);
        return;
    }
    std::uint32_t length = 0;   // characters of the line, also those not kept
    for (;;) {
        if (f.Pos == f.End && !FillBuffer(f)) break;
        const std::uint8_t* p = f.Buf + f.Pos;
        std::uint32_t avail = f.End - f.Pos;
        // The part up to the line's CR or a ^Z; every LF inside a line is one without a
        // CR before it, and an ordinary character.
        std::uint32_t readable = f.BufSize - f.Pos;
        std::uint32_t n = FindLineStop(p, avail, readable);
        while (n < avail && p[n] == LF) {
            BareLineFeed = true;
            n += 1 + FindLineStop(p + n + 1, avail - n - 1, readable - n - 1);
        }
        bool cr = n < avail && p[n] == CR;
        bool z = n < avail && p[n] == CtrlZ;
        AppendText(s, reinterpret_cast<const char*>(p), n);
        if (length <= 255) length += n;   // past 255 only "cut" matters: no wrap
        f.Pos += n;
        if (z) {
            // The ^Z stays unread: it ends the input for FileEof and every later read.
            MeetEndMark(f);
            break;
        }
        if (cr) {
            LineEndCR = true;
            ++f.Pos;
            if (f.Pos == f.End) FillBuffer(f);
            if (f.Pos < f.End && f.Buf[f.Pos] == LF) ++f.Pos;
            break;
        }
    }
    if (length > 255) ++CutLines;
}

// The whole line at p (avail bytes of data, readable bytes of the buffer): its length,
// or more than 255 when it is not whole there.
static inline std::uint32_t WholeLineAt(const std::uint8_t* p, std::uint32_t avail, std::uint32_t readable) {
    std::uint32_t n = FindLineStop(p, avail < 257 ? avail : 257, readable);
    if (n > 255 || n + 1 >= avail || p[n] != CR) return 256;
    return n;
}

bool TakeWholeLine(TextFile& f, const std::uint8_t*& text, std::uint32_t& length) {
    if (PendingCode != 0 || f.Mode != TextInput || f.Pos >= f.End) return false;
    const std::uint8_t* p = f.Buf + f.Pos;
    std::uint32_t n = WholeLineAt(p, f.End - f.Pos, f.BufSize - f.Pos);
    if (n > 255) return false;
    LineEndCR = true;
    f.Pos += n + 1;
    if (f.Buf[f.Pos] == LF) ++f.Pos;
    text = p;
    length = n;
    return true;
}

#if defined(__SSE2__)
// One bit for each CR, LF or ^Z among the 64 bytes at p.
static inline std::uint64_t StopBits(const std::uint8_t* p) {
    const __m128i cr = _mm_set1_epi8(CR), lf = _mm_set1_epi8(LF), z = _mm_set1_epi8(CtrlZ);
    std::uint64_t bits = 0;
    for (int k = 0; k < 4; ++k) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf)),
                                   _mm_cmpeq_epi8(v, z));
        bits |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit))) << (16 * k);
    }
    return bits;
}
#endif

std::uint32_t TakeWholeLines(TextFile& f, WholeLine* lines, std::uint32_t most) {
    if (PendingCode != 0 || f.Mode != TextInput) return 0;
    const std::uint8_t* buf = f.Buf;
    std::uint32_t pos = f.Pos, end = f.End, size = f.BufSize, taken = 0;
#if defined(__SSE2__)
    // Where more than a whole line's bytes and a step's are left, the stops of 64 bytes
    // from chunk on are found at once for the several lines that end there (those
    // before pos cleared), and no line can reach the data's end.
    constexpr std::uint32_t Ample = 256 + 64;
    if (end <= size && end - pos > Ample) {
        std::uint32_t chunk = pos;
        std::uint64_t bits = StopBits(buf + chunk);
        while (taken < most) {
            while (bits == 0) {
                chunk += 64;
                if (chunk - pos > 256) goto rest;          // longer than a whole line
                bits = StopBits(buf + chunk);
                if (pos > chunk) bits &= ~std::uint64_t{0} << (pos - chunk);
            }
            std::uint32_t stop = chunk + static_cast<std::uint32_t>(__builtin_ctzll(bits));
            std::uint32_t n = stop - pos;
            if (n > 255 || buf[stop] != CR) goto rest;
            lines[taken++] = {buf + pos, n};
            pos = stop + 1;
            if (buf[pos] == LF) ++pos;
            if (end - pos <= Ample) break;
            std::uint32_t gone = pos - chunk;
            bits = gone >= 64 ? 0 : bits & (~std::uint64_t{0} << gone);
        }
    }
#endif
    while (taken < most && pos < end) {
        std::uint32_t n = WholeLineAt(buf + pos, end - pos, size - pos);
        if (n > 255) break;
        lines[taken++] = {buf + pos, n};
        pos += n + 1;
        if (buf[pos] == LF) ++pos;
    }
#if defined(__SSE2__)
rest:
#endif
    if (taken) LineEndCR = true;
    f.Pos = pos;
    return taken;
}

void WriteText(TextFile& f, const char* p, std::uint32_t n) {
    if (PendingCode != 0) return;
    if (f.Mode != TextOutput) {
        SetPending(FileNotOpenForOutput);
        return;
    }
    while (n > 0) {
        if (f.GivenBuf && f.Pos == 0 && n >= f.GivenSize) {
            // Whole buffers of the program's size, written where they stand: what the
            // copy into the empty buffer and its write would send.
            std::uint32_t whole = n / f.GivenSize * f.GivenSize;
            if (whole > f.BufSize) whole = f.BufSize;
            SendBytes(f, reinterpret_cast<const std::uint8_t*>(p), whole);
            if (PendingCode != 0) return;
            p += whole;
            n -= whole;
            continue;
        }
        std::uint32_t room = f.BufSize - f.Pos;
        std::uint32_t take = n < room ? n : room;
        std::memcpy(f.Buf + f.Pos, p, take);
        f.Pos += take;
        p += take;
        n -= take;
        if (f.Pos == f.BufSize) {
            FlushBuffer(f);
            if (PendingCode != 0) return;
        }
    }
}

void WriteWholeBuffers(TextFile& f) {
    if (f.Mode != TextOutput || !f.GivenBuf) return;
    std::uint32_t whole = f.Pos / f.GivenSize * f.GivenSize;
    if (whole == 0) return;
    std::uint32_t rest = f.Pos - whole;
    f.Pos = whole;
    FlushBuffer(f);
    std::memmove(f.Buf, f.Buf + whole, rest);
    f.Pos = rest;
}

void WriteStr(TextFile& f, const CountedString& s) { WriteText(f, s.Text, s.Len); }
void WriteStr(TextFile& f, const char* z) { WriteText(f, z, static_cast<std::uint32_t>(std::strlen(z))); }

void WriteLn(TextFile& f) {
    WriteText(f, "\r\n", 2);
    EndWrite(f);
}

void EndWrite(TextFile& f) {
    if (f.Mode == TextOutput && f.FlushEachWrite) FlushBuffer(f);
}

std::uint16_t IoResult() {
    std::uint16_t code = PendingCode;
    PendingCode = 0;
    return code;
}

bool IoPending() { return PendingCode != 0; }
std::uint32_t LinesCut() { return CutLines; }
bool BareLineFeedSeen() { return BareLineFeed; }
bool UnixTextSeen() { return BareLineFeed && !LineEndCR; }
bool TextAfterEndMark() { return EndMarkWithText; }

#ifdef VURN_TEST_HOOKS
void TestResetTextFiles() {
    PendingCode = 0;
    CutLines = 0;
    BareLineFeed = false;
    LineEndCR = false;
    EndMarkWithText = false;
}
#endif
