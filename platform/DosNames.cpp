// platform/DosNames.cpp - the DOS name rules: each component looked up as given (the
// spelling typed), then without regard to case.
#include "platform/DosNames.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "platform/HostSupport.hpp"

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

// The entry of dir/component: first the typed spelling, then any spelling that
// equals it without regard to case. 0 and the entry (found or, when missing, the
// typed spelling), or 2 when several entries match only without regard to case.
static std::uint16_t LookUp(char* path, std::size_t& len, const char* typed, std::size_t n,
                            bool& found) {
    std::size_t base = len;
    found = false;
    if (!Append(path, len, typed, n)) return DosPathNotFound;
    struct stat st;
    if (lstat(path, &st) == 0) { found = true; return 0; }
    if (errno == EACCES) return DosAccessDenied;   // a folder on the way may not be searched
    if ((n == 1 && typed[0] == '.') || (n == 2 && typed[0] == '.' && typed[1] == '.')) return 0;
    path[base] = 0;
    DIR* d = opendir(base ? path : ".");
    path[base] = typed[0];
    if (!d) return 0;
    char match[256];
    int matches = 0;
    while (dirent* e = readdir(d)) {
        if (std::strlen(e->d_name) != n || !SameIgnoringCase(e->d_name, typed, n)) continue;
        if (++matches == 1) std::memcpy(match, e->d_name, n);
    }
    closedir(d);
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

std::uint16_t ResolveName(const CountedString& name, ResolvedName& out) {
    out.Kind = NameKind::File;
    out.Exists = false;
    out.Path[0] = 0;
    if (name.Len == 0) return DosPathNotFound;
    for (std::uint8_t k = 0; k < name.Len; ++k) {
        char c = name.Text[k];
        if (c == '*' || c == '?' || c == '"' || c == ':' || c == 0) return DosPathNotFound;
    }
    // A name the program keeps only cut is never opened or created under its cut form.
    if (name.Len > DosNameMax) return DosPathNotFound;
    const char* typed = name.Text;

    std::size_t len = 0;
    std::size_t at = 0;
    const std::size_t end = name.Len;
    if (typed[0] == '\\' || typed[0] == '/') {
        Append(out.Path, len, "/", 1);
        at = 1;
    }
    for (;;) {
        std::size_t stop = at;
        while (stop < end && typed[stop] != '\\' && typed[stop] != '/') ++stop;
        std::size_t n = stop - at;
        if (n == 0) return DosPathNotFound;   // empty component or trailing separator
        bool last = stop == end;
        if (last && (IsDeviceName(typed + at, n, "NUL") || IsDeviceName(typed + at, n, "CON"))) {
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
        struct stat st;
        if (!found || stat(out.Path, &st) != 0 || !S_ISDIR(st.st_mode)) return DosPathNotFound;
        if (!Append(out.Path, len, "/", 1)) return DosPathNotFound;
        at = stop + 1;
    }
}
