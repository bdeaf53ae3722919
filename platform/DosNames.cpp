// platform/DosNames.cpp - the DOS name rules: each component looked up as given (the
// spelling typed), then without regard to case.
#include "platform/DosNames.hpp"

#include <cerrno>
#include <cstring>

#include "platform/DosHandles.hpp"
#include "platform/HostFiles.hpp"

static char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

static bool SameIgnoringCase(const char* a, const char* b, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (Upper(a[k]) != Upper(b[k])) return false;
    return true;
}

static bool Append(char* path, std::size_t& len, const char* text, std::size_t n) {
    if (len + n + 1 > HostPathMax) return false;
    std::memcpy(path + len, text, n);
    len += n;
    path[len] = 0;
    return true;
}

// The entries of folder of n bytes that equal typed without regard to case: how many,
// and the first into match. An entry no name may stand for does not count.
static int MatchIgnoringCase(const char* folder, const char* typed, std::size_t n, char* match) {
    HostHandle listing = HostOpenListing(folder);
    if (listing == HostNoHandle) return 0;
    int matches = 0;
    char name[HostEntryMax];
    std::size_t len;
    bool mayMatch;
    while (HostNextEntry(listing, name, len, mayMatch)) {
        if (len != n || !mayMatch || !SameIgnoringCase(name, typed, n)) continue;
        if (++matches == 1) std::memcpy(match, name, n);
    }
    HostCloseListing(listing);
    return matches;
}

// The entry of dir/component: first the typed spelling, then any spelling that
// equals it without regard to case. 0 and the entry (found or, when missing, the
// typed spelling), or 2 when several entries match only without regard to case.
static std::uint16_t LookUp(char* path, std::size_t& len, const char* typed, std::size_t n,
                            bool& found) {
    std::size_t base = len;
    found = false;
    if (!Append(path, len, typed, n)) return DosPathNotFound;
    std::uint16_t code = HostFindEntry(path);
    if (code == 0) { found = true; return 0; }
    if (code == DosAccessDenied) return code;   // a folder on the way may not be searched
    if ((n == 1 && typed[0] == '.') || (n == 2 && typed[0] == '.' && typed[1] == '.')) return 0;
    path[base] = 0;
    char match[HostEntryMax];
    int matches = HostPaths.LookupIgnoresCase ? 0 : MatchIgnoringCase(path, typed, n, match);
    path[base] = typed[0];
    if (matches > 1) return DosFileNotFound;
    if (matches == 1) {
        std::memcpy(path + base, match, n);
        found = true;
    }
    return 0;
}

static bool IsDeviceName(const char* c, std::size_t n, const char* device) {
    std::size_t stem = 0;
    while (stem < n && c[stem] != '.') ++stem;
    return stem == 3 && SameIgnoringCase(c, device, 3);
}

// A console name of the host's own (CONOUT$ on Windows): the whole name, any case.
static bool IsHostConsoleName(const char* c, std::size_t n) {
    for (const char* const* name = HostPaths.ConsoleNames; name && *name; ++name)
        if (std::strlen(*name) == n && SameIgnoringCase(c, *name, n)) return true;
    return false;
}

static bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A drive letter and its colon, where the host takes them.
static bool HasDrive(const CountedString& name) {
    char d = Upper(name.Text[0]);
    return HostPaths.DriveLetters && name.Len >= 2 && d >= 'A' && d <= 'Z' && name.Text[1] == ':';
}

std::uint16_t ResolveName(const CountedString& name, ResolvedName& out) {
    out.Kind = NameKind::File;
    out.Exists = false;
    out.Path[0] = 0;
    if (name.Len == 0) return DosPathNotFound;
    const std::size_t drive = HasDrive(name) ? 2 : 0;
    for (std::size_t k = drive; k < name.Len; ++k) {
        char c = name.Text[k];
        if (c == '*' || c == '?' || c == '"' || c == ':' || c == 0) return DosPathNotFound;
    }
    // A name the program keeps only cut is never opened or created under its cut form.
    if (name.Len > DosNameMax) return DosPathNotFound;
    const char* typed = name.Text;
    const char separator = HostPaths.Separator;

    std::size_t len = 0;
    std::size_t at = drive;
    const std::size_t end = name.Len;
    Append(out.Path, len, typed, drive);
    if (at < end && IsSeparator(typed[at])) {
        Append(out.Path, len, &separator, 1);
        at += 1;
    }
    for (;;) {
        std::size_t stop = at;
        while (stop < end && !IsSeparator(typed[stop])) ++stop;
        std::size_t n = stop - at;
        if (n == 0) return DosPathNotFound;   // empty component or trailing separator
        bool last = stop == end;
        if (last && (IsDeviceName(typed + at, n, "NUL") || IsDeviceName(typed + at, n, "CON") ||
                     IsHostConsoleName(typed + at, n))) {
            out.Kind = IsDeviceName(typed + at, n, "NUL") ? NameKind::Null : NameKind::Console;
            return 0;
        }
        bool found = false;
        std::uint16_t code = LookUp(out.Path, len, typed + at, n, found);
        if (code) return last || code == DosAccessDenied ? code : DosPathNotFound;
        if (last) {
            out.Exists = found;
            return 0;
        }
        HostFacts facts;
        if (!found || HostFactsAt(out.Path, facts) != 0 || facts.Kind != HostKind::Folder) return DosPathNotFound;
        if (!Append(out.Path, len, &separator, 1)) return DosPathNotFound;
        at = stop + 1;
    }
}
