// platform/CrtScreen.cpp - the console unit's screen, on every host: text shown as
// glyphs (code page 437, or the host's own code page), valid UTF-8 passed on where the
// terminal takes it, the cursor tracked through what is written, direct writes kept in
// a shadow of video memory and sent as single cells at a bounded rate, and a
// millisecond wait that a break cuts short. The host half chooses the screen, sends
// the text and places the cells.
#include "platform/CrtScreen.hpp"

#include <cstring>

#include "platform/CrtDevices.hpp"
#include "platform/DosProcess.hpp"
#include "platform/HostClock.hpp"
#include "platform/HostConsole.hpp"
#include "platform/HostProcess.hpp"
#include "platform/HostSupport.hpp"

namespace {
constexpr std::uint32_t MaxCells = 256u * 256u;   // the shadow of the largest screen kept
constexpr std::uint64_t FlushIntervalNs = 30'000'000;  // direct writes shown at most this often
constexpr unsigned FlushCheckEvery = 256;          // PutStringAt calls between clock checks

// Code page 437 glyphs of the control bytes 00h-1Fh (00h shows as a blank).
constexpr std::uint16_t LowGlyphs[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC};
constexpr std::uint16_t DeleteGlyph = 0x2302;
// Code page 437 glyphs of the bytes 80h-FFh.
constexpr std::uint16_t HighGlyphs[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// The screen.
bool Chosen;
ScreenState Screen{HostNoHandle, false, false, false, false, false, false, 80, 25};
std::uint16_t Glyphs[256];   // what each byte shows as
bool Broken;              // the screen failed: text is lost from then on
std::uint32_t Row = 25;   // tracked cursor, row from 1
std::uint32_t Col;        // column from 0
bool PendingWrap;         // a glyph stands in the last column; the next one wraps
std::uint32_t FeedsSinceQuery;   // line feeds tracked since the cursor was asked for
bool MovedSinceQuery;            // the cursor was moved at all since then
bool Untracked;           // text goes to another terminal: nothing here moves
bool RowAsked;            // the row was asked for (or is never asked)

// The shadow of video memory and the cells not yet sent to the terminal.
CrtCell Cells[MaxCells];
bool Dirty[MaxCells];
std::uint32_t DirtyList[MaxCells];
std::uint32_t DirtyCount;
unsigned PutCalls;
std::uint64_t LastFlush;  // ns

// Screen.Terminal output being built; the start of a UTF-8 sequence cut by the end of a write.
char Out[16384];
std::uint32_t OutLen;
std::uint8_t Carry[4];
std::uint32_t CarryLen;
// The same for the last other terminal written to.
HostHandle OtherHandle = HostNoHandle;
std::uint16_t OtherError;     // the DOS code of the write under way there
std::uint8_t OtherCarry[4];
std::uint32_t OtherCarryLen;

#ifdef VURN_TEST_HOOKS
// Records and the capture of the test build.
std::uint16_t Waits[4096];
unsigned WaitCount;
bool Capturing;
char Captured[1u << 20];
std::uint32_t CapturedLen;
#endif
}

// The test build can keep what the screen is sent in memory instead.
#ifdef VURN_TEST_HOOKS
static bool Capture() { return Capturing; }
#else
static constexpr bool Capture() { return false; }
#endif

// The host's monotonic clock in nanoseconds.
static std::uint64_t NowNs() {
    std::uint64_t t = HostClockTicks(), f = HostClockTicksPerSecond();
    return t / f * 1'000'000'000u + t % f * 1'000'000'000u / f;
}

// ---- the screen device -----------------------------------------------------------

// All of p to h; a send cut short goes on with the rest, no longer waiting on a
// terminal that does not take it once a break is under way.
static std::uint16_t SendOut(HostHandle h, const char* p, std::uint32_t n, bool text) {
    for (;;) {
        std::uint32_t sent = 0;
        HostStatus st = HostSend(h, p, n, text, DosBreakUnderWay(), sent);
        if (!CutShort(st)) return st.Code;
        p += sent;
        n -= sent;
    }
}

// The one way out to the screen; the test build can keep it in memory instead.
static void SendAll(const char* p, std::uint32_t n, bool text) {
#ifdef VURN_TEST_HOOKS
    if (Capture()) {
        std::uint32_t room = sizeof Captured - CapturedLen;
        std::uint32_t k = n < room ? n : room;
        std::memcpy(Captured + CapturedLen, p, k);
        CapturedLen += k;
        return;
    }
#endif
    // A closed or failed screen loses what is written to it.
    if (!Broken && SendOut(Screen.Handle, p, n, text) != 0) Broken = true;
}

static void FlushOut() {
    if (OutLen == 0) return;
    if (!Untracked) SendAll(Out, OutLen, true);
    else if (OtherError == 0) OtherError = SendOut(OtherHandle, Out, OutLen, true);
    OutLen = 0;
}

// A piece (a character, a sequence) is never cut across two sends.
static void Emit(const char* p, std::uint32_t n) {
    if (OutLen + n > sizeof Out) FlushOut();
    while (n > 0) {
        if (OutLen == sizeof Out) FlushOut();
        std::uint32_t k = sizeof Out - OutLen;
        if (k > n) k = n;
        std::memcpy(Out + OutLen, p, k);
        OutLen += k;
        p += k;
        n -= k;
    }
}

static void EmitCodePoint(std::uint32_t cp) {
    char b[3];
    if (cp < 0x80) { b[0] = static_cast<char>(cp); Emit(b, 1); return; }
    if (cp < 0x800) {
        b[0] = static_cast<char>(0xC0 | (cp >> 6));
        b[1] = static_cast<char>(0x80 | (cp & 0x3F));
        Emit(b, 2);
        return;
    }
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    Emit(b, 3);
}

// A byte's glyph (printable ASCII itself) to the output being built.
static void EmitGlyph(std::uint8_t b) {
    if (b >= 0x20 && b < 0x7F) { char c = static_cast<char>(b); Emit(&c, 1); return; }
    EmitCodePoint(Glyphs[b]);
}

static void SetGlyphs() {
    for (unsigned b = 0; b < 256; ++b)
        Glyphs[b] = b < 0x20 ? LowGlyphs[b] : b < 0x7F ? static_cast<std::uint16_t>(b)
                  : b == 0x7F ? DeleteGlyph : HighGlyphs[b - 0x80];
    HostScreenGlyphs(Glyphs);
}

static void ClearShadow() {
    std::memset(Cells, 0, sizeof Cells);
    for (std::uint32_t k = 0; k < DirtyCount; ++k) Dirty[DirtyList[k]] = false;
    DirtyCount = 0;
}

static void Choose() {
    if (Chosen) return;
    Chosen = true;
    SetGlyphs();
    HostChooseScreen(Screen);
    Row = Screen.Height;
    Col = 0;
    PendingWrap = false;
    LastFlush = NowNs();
}

void ChooseScreen() { Choose(); }

// The row is asked for once, when something is first to be drawn at a position;
// where the host reads the cursor back, again once text moved it.
static void MarkCursorQuery();
static void PlaceCursor(std::uint32_t row, std::uint32_t col);

// A question the host asks is sent at once, and its answer awaited a short while.
static void AskRowOnce() {
    RowAsked = true;
    if (!Screen.Addressable) return;
    std::uint32_t row = 0, col = 0, n = 0;
    const char* question = nullptr;
    switch (HostAskRow(row, col, question, n)) {
    case HostRow::Known:
        MarkCursorQuery();
        PlaceCursor(row, col);
        break;
    case HostRow::Asked:
        MarkCursorQuery();
        SendAll(question, n, true);
        HostAwaitRow(BreakBeingTaken());
        TakeLateAnswer();
        break;
    case HostRow::Unknown:
        break;
    }
}

static void CursorMovedByText() {
    if (Screen.CursorFromHost) RowAsked = false;
}

// ---- cursor tracking ---------------------------------------------------------------

static void ScrollShadow() {
    std::uint64_t cells = static_cast<std::uint64_t>(Screen.Width) * Screen.Height;
    if (cells > MaxCells) cells = MaxCells;
    if (cells <= Screen.Width) { std::memset(Cells, 0, cells * sizeof(CrtCell)); return; }
    std::memmove(Cells, Cells + Screen.Width, (cells - Screen.Width) * sizeof(CrtCell));
    std::memset(Cells + (cells - Screen.Width), 0, Screen.Width * sizeof(CrtCell));
}

static void LineFeed() {
    if (FeedsSinceQuery < Screen.Height) ++FeedsSinceQuery;
    if (Row < Screen.Height) ++Row;
    else ScrollShadow();
}

static void AdvanceColumn() {
    if (Untracked) return;
    MovedSinceQuery = true;
    if (PendingWrap) {
        PendingWrap = false;
        Col = 0;
        LineFeed();
    }
    if (Col + 1 >= Screen.Width) { Col = Screen.Width - 1; PendingWrap = true; }
    else ++Col;
}

static void TrackCarriageReturn() {
    if (Untracked) return;
    MovedSinceQuery = true;
    Col = 0;
    PendingWrap = false;
}

static void TrackLineFeed() {
    if (Untracked) return;
    LineFeed();
    if (Screen.Onlcr) TrackCarriageReturn();
}

// Backspace, never past the left edge. After a glyph in the last column it goes to
// the column before, on that glyph's row, which every terminal places alike.
static void DoBackspace(bool send) {
    if (Untracked) {
        if (send) Emit("\b", 1);
        return;
    }
    MovedSinceQuery = true;
    if (PendingWrap) {
        PendingWrap = false;
        Col = Screen.Width >= 2 ? Screen.Width - 2 : 0;
        if (send && Screen.Addressable) {
            if (Screen.DrawsApart) FlushOut();
            char move[HostMoveMax];
            Emit(move, HostBackToColumn(Col + 1, move));
        }
        else if (send) Emit("\b", 1);
        return;
    }
    if (Col == 0) return;
    --Col;
    if (send) Emit("\b", 1);
}

// DOS tracking of raw bytes on a screen that is not a terminal.
static void TrackRaw(const char* p, std::uint32_t n) {
    for (std::uint32_t k = 0; k < n; ++k) {
        switch (p[k]) {
        case '\r': TrackCarriageReturn(); break;
        case '\n': TrackLineFeed(); break;
        case '\b': DoBackspace(false); break;
        case '\a': break;
        default: AdvanceColumn();
        }
    }
}

// ---- direct writes ---------------------------------------------------------------

// The cells written since the last flush, each placed by the host where it stands.
static void FlushCells() {
    if (DirtyCount == 0) return;
    if (!Screen.Terminal || Capture()) {
        ClearShadow();
        return;
    }
    if (Screen.DrawsApart) FlushOut();
    char move[HostMoveMax];
    Emit(move, HostCellsBegin(Row, Screen.Width, move));
    for (std::uint32_t k = 0; k < DirtyCount; ++k) {
        std::uint32_t i = DirtyList[k];
        Dirty[i] = false;
        std::uint8_t ch = static_cast<std::uint8_t>(Cells[i].Ch);
        Emit(move, HostDrawCell(i / Screen.Width + 1, i % Screen.Width + 1, Glyphs[ch], move));
        if (!Screen.DrawsApart) EmitGlyph(ch);
    }
    DirtyCount = 0;
    Emit(move, HostCellsEnd(move));
    LastFlush = NowNs();
}

static void SetCell(std::uint32_t i, char ch, std::uint8_t attribute) {
    CrtCell& cell = Cells[i];
    cell.Ch = ch;
    cell.Attr = attribute;
    cell.Written = true;
    if (Screen.Addressable && !Dirty[i]) {
        Dirty[i] = true;
        DirtyList[DirtyCount++] = i;
    }
}

// Sends the pending cells now and then while direct writes go on.
static void FlushWhenDue() {
    if (DirtyCount != 0 && ++PutCalls % FlushCheckEvery == 0 && NowNs() - LastFlush >= FlushIntervalNs) {
        FlushCells();
        FlushOut();
    }
}

void CrtPutStringAt(const CountedString& text, std::uint8_t row, std::uint8_t column,
                    std::uint8_t attribute) {
    Choose();
    if (!RowAsked) AskRowOnce();
    std::int64_t cells = static_cast<std::int64_t>(Screen.Width) * Screen.Height;
    if (cells > MaxCells) cells = MaxCells;
    std::int64_t first = (static_cast<std::int64_t>(row) - 1) * Screen.Width;
    for (std::uint8_t k = 0; k < text.Len; ++k) {
        std::int64_t c = static_cast<std::int64_t>(column) - 1 + k;
        if (c < 0 || c >= Screen.Width) continue;   // outside the row: never drawn on the next
        std::int64_t i = first + c;
        if (i < 0 || i >= cells) continue;   // outside the screen
        SetCell(static_cast<std::uint32_t>(i), text.Text[k], attribute);
    }
    FlushWhenDue();
}

// The one character of a direct write on the cursor row in the text attribute, at
// the cost of a cell: the quicksort's depth marks, twice a call.
void CrtPutCharOnCursorRow(char ch, std::uint8_t column) {
    Choose();
    if (!RowAsked) AskRowOnce();
    std::uint32_t row = Row > 255 ? 255 : Row;   // as CrtCursorRow answers
    if (column >= 1 && column <= Screen.Width) {
        std::uint64_t i = static_cast<std::uint64_t>(row - 1) * Screen.Width + (column - 1u);
        std::uint64_t cells = static_cast<std::uint64_t>(Screen.Width) * Screen.Height;
        if (i < cells && i < MaxCells) SetCell(static_cast<std::uint32_t>(i), ch, CrtTextAttribute());
    }
    FlushWhenDue();
}

// ---- console text ------------------------------------------------------------------

// Length of the UTF-8 sequence at p (n bytes available): the sequence length when it
// is complete and valid, 0 when it is invalid, -1 when it is a valid start cut short.
static int Utf8Length(const std::uint8_t* p, std::uint32_t n) {
    std::uint8_t b = p[0];
    int len;
    std::uint8_t lo = 0x80, hi = 0xBF;   // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else return 0;
    for (int k = 1; k < len; ++k) {
        if (static_cast<std::uint32_t>(k) >= n) return -1;
        std::uint8_t c = p[k];
        if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
    }
    // C1 control code points (U+0080 to U+009F) are shown as the glyphs of their bytes.
    if (b == 0xC2 && p[1] <= 0x9F) return 0;
    return len;
}

// Translates text for the terminal and tracks the cursor; a UTF-8 start cut by the
// end of the text is kept for the next write unless final.
static void Translate(const std::uint8_t* p, std::uint32_t n, bool final) {
    std::uint32_t k = 0;
    while (k < n) {
        std::uint8_t b = p[k];
        if (b == '\r') { Emit("\r", 1); TrackCarriageReturn(); ++k; continue; }
        if (b == '\n') { Emit("\n", 1); TrackLineFeed(); ++k; continue; }
        if (b == '\b') { DoBackspace(true); ++k; continue; }
        if (b == '\a') { Emit("\a", 1); ++k; continue; }
        if (b < 0x80 || !Screen.Utf8) {   // where UTF-8 is not taken, every byte is a glyph
            AdvanceColumn();
            EmitGlyph(b);
            ++k;
            continue;
        }
        int len = Utf8Length(p + k, n - k);
        if (len < 0 && !final) {
            CarryLen = n - k;
            std::memcpy(Carry, p + k, CarryLen);
            return;
        }
        AdvanceColumn();
        if (len > 0) {
            Emit(reinterpret_cast<const char*>(p + k), static_cast<std::uint32_t>(len));
            k += static_cast<std::uint32_t>(len);
        } else {
            EmitGlyph(b);
            ++k;
        }
    }
}

// A sequence cut by the end of the last write is completed from the start of this one;
// bytes that do not complete it show as glyphs.
static void TranslateWithCarry(const std::uint8_t* p, std::uint32_t n, bool final) {
    while (CarryLen > 0) {
        std::uint8_t seq[4];
        std::uint32_t have = CarryLen, take = 0;
        std::memcpy(seq, Carry, have);
        int len;
        for (;;) {
            len = Utf8Length(seq, have);
            if (len != -1 || take == n || have == 4) break;
            seq[have++] = p[take++];
        }
        if (len < 0 && !final) {   // still cut short: all of p is in the carry
            std::memcpy(Carry, seq, have);
            CarryLen = have;
            return;
        }
        AdvanceColumn();
        if (len > 0) {
            Emit(reinterpret_cast<const char*>(seq), have);
            CarryLen = 0;
            p += take;
            n -= take;
        } else {
            EmitGlyph(Carry[0]);
            std::memmove(Carry, Carry + 1, CarryLen - 1);
            --CarryLen;
        }
    }
    Translate(p, n, final);
}

void CrtWrite(const char* text, std::uint32_t n) {
    Choose();
    FlushCells();
    if (!Screen.Terminal) {
        SendAll(text, n, false);
        TrackRaw(text, n);
    } else {
        TranslateWithCarry(reinterpret_cast<const std::uint8_t*>(text), n, false);
        FlushOut();
        if (n > 0) CursorMovedByText();
    }
    DosCheckBreak();
}

// A break leaves no marks behind: what direct writes left showing on the cursor's
// row is blanked before the echo, as the end of a sort blanks its field. A break key
// the terminal echoed itself (the text is then only the line end) stands at the
// cursor: its two cells are left to it, and no cell still to be sent goes over it.
void CrtShowBreak() {
    Choose();
    bool echoed = BreakTypedAtTerminal() && HostBreakKeyEchoed();
    const char* text = echoed ? "\r\n" : "^C\r\n";
    std::uint32_t n = echoed ? 2 : 4;
    std::uint64_t first = static_cast<std::uint64_t>(Row - 1) * Screen.Width;
    std::uint32_t echoAt = echoed ? Col : Screen.Width;
    for (std::uint32_t c = 0; c < Screen.Width && first + c < MaxCells; ++c) {
        std::uint32_t i = static_cast<std::uint32_t>(first + c);
        if ((c == echoAt || c == echoAt + 1) && Dirty[i]) {
            Dirty[i] = false;
            std::uint32_t k = 0;
            while (DirtyList[k] != i) ++k;
            DirtyList[k] = DirtyList[--DirtyCount];
        }
        if (c == echoAt || c == echoAt + 1) continue;
        const CrtCell& cell = Cells[first + c];
        if (cell.Written && cell.Ch != ' ') SetCell(static_cast<std::uint32_t>(first + c), ' ', cell.Attr);
    }
    CrtWrite(text, n);
}

std::uint8_t CrtCursorRow() {
    Choose();
    if (!RowAsked) AskRowOnce();
    return static_cast<std::uint8_t>(Row > 255 ? 255 : Row);
}

std::uint8_t CrtTextAttribute() { return 0x07; }

void ShowPendingScreen() {
    if (!Screen.Terminal || Capture()) return;
    FlushCells();
    FlushOut();
}

void TrackEcho(const char* p, std::uint32_t n, bool echoControls, bool lineEnd) {
    for (std::uint32_t k = 0; k < n; ++k) {
        std::uint8_t b = static_cast<std::uint8_t>(p[k]);
        if (b == '\r' || b == '\n') continue;
        if ((b & 0xC0) == 0x80) continue;   // UTF-8 continuation: no column of its own
        AdvanceColumn();
        if (b < 0x20 && echoControls) AdvanceColumn();   // shown as ^X
    }
    if (lineEnd) {
        TrackCarriageReturn();
        LineFeed();
    }
    CursorMovedByText();
}

static void MarkCursorQuery() {
    FeedsSinceQuery = 0;
    MovedSinceQuery = false;
}

// A late answer finds text written since the query: the line feeds tracked since then
// went down from the row answered (the column is the tracked one).
static void PlaceCursor(std::uint32_t row, std::uint32_t col) {
    if (MovedSinceQuery) {
        row += FeedsSinceQuery;
        Row = row > Screen.Height ? Screen.Height : row;
        return;
    }
    Row = row > Screen.Height ? Screen.Height : row;
    Col = col > Screen.Width ? Screen.Width - 1 : col - 1;
}

void TakeLateAnswer() {
    std::uint32_t row, col;
    if (HostTakeAnswer(row, col)) PlaceCursor(row, col);
}

// ---- other terminals ---------------------------------------------------------------

// Text shown on another terminal as on the screen, through the same translation with
// the tracking held off and that terminal's own carry of a cut UTF-8 start.
static std::uint16_t TranslateForOther(HostHandle h, const char* text, std::uint32_t n, bool final) {
    Choose();
    if (OtherHandle != h) {
        if (OtherHandle != HostNoHandle && OtherCarryLen != 0) FinishOtherTerminal(OtherHandle);
        OtherHandle = h;
        OtherCarryLen = 0;
    }
    FlushOut();   // the screen's own text first: the buffer is shared
    std::uint8_t screenCarry[4];
    std::uint32_t screenCarryLen = CarryLen;
    std::memcpy(screenCarry, Carry, sizeof Carry);
    std::memcpy(Carry, OtherCarry, sizeof Carry);
    CarryLen = OtherCarryLen;
    Untracked = true;
    OtherError = 0;
    TranslateWithCarry(reinterpret_cast<const std::uint8_t*>(text), n, final);
    FlushOut();
    Untracked = false;
    std::memcpy(OtherCarry, Carry, sizeof Carry);
    OtherCarryLen = CarryLen;
    std::memcpy(Carry, screenCarry, sizeof Carry);
    CarryLen = screenCarryLen;
    return OtherError;
}

std::uint16_t WriteOtherTerminal(HostHandle h, const char* p, std::uint32_t n) {
    return TranslateForOther(h, p, n, false);
}

void FinishOtherTerminal(HostHandle h) {
    if (h != OtherHandle || OtherCarryLen == 0) return;
    std::uint8_t rest[4];
    std::uint32_t n = OtherCarryLen;
    std::memcpy(rest, OtherCarry, n);
    OtherCarryLen = 0;
    TranslateForOther(h, reinterpret_cast<const char*>(rest), n, true);
}

// The end of the run: a UTF-8 start still carried shows as glyphs, and the cells and
// text not yet sent go out.
void CrtFinishScreen() {
    if (!Chosen || !Screen.Terminal || Capture()) return;
    if (CarryLen) {
        std::uint8_t rest[4];
        std::uint32_t n = CarryLen;
        std::memcpy(rest, Carry, n);
        CarryLen = 0;
        Translate(rest, n, true);
    }
    FlushCells();
    FlushOut();
}

// ---- wait ------------------------------------------------------------------------

void CrtWaitMs(std::uint16_t ms) {
    Choose();
#ifdef VURN_TEST_HOOKS
    if (WaitCount < sizeof Waits / sizeof Waits[0]) Waits[WaitCount++] = ms;
#endif
    ShowPendingScreen();
    std::uint64_t start = NowNs(), span = static_cast<std::uint64_t>(ms) * 1'000'000u;
    for (;;) {
        if (DosBreakPending()) {
            DosCheckBreak();
            return;
        }
        std::uint64_t gone = NowNs() - start;
        if (gone >= span) return;
        HostBreakWait(span - gone);   // the loop looks again when a break cut it short
    }
}

#ifdef VURN_TEST_HOOKS
bool CrtIsTerminal() {
    Choose();
    return Screen.Terminal;
}

void TestCrtSetScreen(std::uint16_t width, std::uint16_t height, std::uint8_t cursorRow) {
    Choose();
    Screen.Width = width ? width : 1;
    Screen.Height = height ? height : 1;
    Row = cursorRow ? cursorRow : 1;
    if (Row > Screen.Height) Row = Screen.Height;
    Col = 0;
    PendingWrap = false;
    ClearShadow();
}

const CrtCell* TestCrtCells(std::uint16_t& width, std::uint16_t& height) {
    Choose();
    width = static_cast<std::uint16_t>(Screen.Width);
    height = static_cast<std::uint16_t>(Screen.Height);
    return Cells;
}

const std::uint16_t* TestCrtWaits(unsigned& count) {
    count = WaitCount;
    return Waits;
}

void TestCrtCaptureOutput(bool on) {
    Capturing = on;
    if (on) CapturedLen = 0;
}

const char* TestCrtOutput(std::uint32_t& n) {
    n = CapturedLen;
    return Captured;
}

std::uint8_t TestCrtCursorColumn() {
    Choose();
    return static_cast<std::uint8_t>(Col + 1 > 255 ? 255 : Col + 1);
}

void ResetScreen() {
    Chosen = false;
    Broken = false;
    OutLen = CarryLen = OtherCarryLen = 0;
    OtherHandle = HostNoHandle;
    FeedsSinceQuery = 0;
    MovedSinceQuery = Untracked = false;
    RowAsked = false;
    WaitCount = 0;
    Capturing = false;
    CapturedLen = 0;
    PutCalls = 0;
    ClearShadow();
}
#endif
