// platform/win32/HostCopy.cpp - Windows code only, and no DOS rule: the program's own
// memcpy and memmove, which the linker takes before the C run time's. Most moves here
// are of a line (a few to 255 bytes) and go through a call: the run time's copy (and
// Wine's in particular) spends more on its byte, word and alignment steps than on
// such a move itself. Here a move of up to 256 bytes is a few 16-byte loads, all of
// them done before the first store, so that an overlap of any kind comes out right;
// a longer one runs 64 bytes a step, from the side that an overlap allows, and a
// long one without overlap goes to the processor's string move.
//
// This file is built without the compiler's loop-to-call rewrite (CMakeLists.txt):
// its loops must not become calls of themselves.
#include <cstddef>
#include <cstdint>
#include <emmintrin.h>

namespace {
using Byte = unsigned char;
constexpr std::size_t StringMoveFrom = 4096;   // the processor's move beats the loop from here

inline __m128i Load(const Byte* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(Byte* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

template <typename T>
inline T LoadAs(const Byte* p) {
    T v;
    __builtin_memcpy(&v, p, sizeof v);   // a single load: the size is fixed
    return v;
}
template <typename T>
inline void StoreAs(Byte* p, T v) {
    __builtin_memcpy(p, &v, sizeof v);
}

// Up to 16 bytes: the head and the tail, which may overlap each other.
inline void MoveSmall(Byte* d, const Byte* s, std::size_t n) {
    if (n >= 8) {
        auto a = LoadAs<std::uint64_t>(s), b = LoadAs<std::uint64_t>(s + n - 8);
        StoreAs(d, a);
        StoreAs(d + n - 8, b);
    } else if (n >= 4) {
        auto a = LoadAs<std::uint32_t>(s), b = LoadAs<std::uint32_t>(s + n - 4);
        StoreAs(d, a);
        StoreAs(d + n - 4, b);
    } else if (n >= 2) {
        auto a = LoadAs<std::uint16_t>(s), b = LoadAs<std::uint16_t>(s + n - 2);
        StoreAs(d, a);
        StoreAs(d + n - 2, b);
    } else if (n == 1) {
        *d = *s;
    }
}

// 17 to 256 bytes, every load before any store.
inline void MoveMedium(Byte* d, const Byte* s, std::size_t n) {
    if (n <= 32) {
        __m128i a = Load(s), b = Load(s + n - 16);
        Store(d, a);
        Store(d + n - 16, b);
    } else if (n <= 64) {
        __m128i a = Load(s), b = Load(s + 16), c = Load(s + n - 32), e = Load(s + n - 16);
        Store(d, a);
        Store(d + 16, b);
        Store(d + n - 32, c);
        Store(d + n - 16, e);
    } else if (n <= 128) {
        __m128i a = Load(s), b = Load(s + 16), c = Load(s + 32), e = Load(s + 48);
        __m128i f = Load(s + n - 64), g = Load(s + n - 48), h = Load(s + n - 32), i = Load(s + n - 16);
        Store(d, a);
        Store(d + 16, b);
        Store(d + 32, c);
        Store(d + 48, e);
        Store(d + n - 64, f);
        Store(d + n - 48, g);
        Store(d + n - 32, h);
        Store(d + n - 16, i);
    } else {
        __m128i v[16];
        for (int k = 0; k < 8; ++k) v[k] = Load(s + 16 * k);
        for (int k = 0; k < 8; ++k) v[8 + k] = Load(s + n - 128 + 16 * k);
        for (int k = 0; k < 8; ++k) Store(d + 16 * k, v[k]);
        for (int k = 0; k < 8; ++k) Store(d + n - 128 + 16 * k, v[8 + k]);
    }
}

// More than 256 bytes, the two apart: from the front, the stores aligned; the last 64
// bytes, loaded first, go last.
void MoveApart(Byte* d, const Byte* s, std::size_t n) {
    __m128i t0 = Load(s + n - 64), t1 = Load(s + n - 48), t2 = Load(s + n - 32), t3 = Load(s + n - 16);
    Byte* const end = d + n;
    std::size_t skew = 16 - (reinterpret_cast<std::uintptr_t>(d) & 15);
    Store(d, Load(s));
    d += skew;
    s += skew;
    while (end - d > 64) {
        __m128i a = Load(s), b = Load(s + 16), c = Load(s + 32), e = Load(s + 48);
        _mm_store_si128(reinterpret_cast<__m128i*>(d), a);
        _mm_store_si128(reinterpret_cast<__m128i*>(d + 16), b);
        _mm_store_si128(reinterpret_cast<__m128i*>(d + 32), c);
        _mm_store_si128(reinterpret_cast<__m128i*>(d + 48), e);
        d += 64;
        s += 64;
    }
    Store(end - 64, t0);
    Store(end - 48, t1);
    Store(end - 32, t2);
    Store(end - 16, t3);
}

// More than 256 bytes, the destination below the source and overlapping it: from the
// front, each step's loads before its stores, which so only reach bytes read already;
// the last 64 bytes, loaded first, go last.
void MoveDown(Byte* d, const Byte* s, std::size_t n) {
    __m128i t0 = Load(s + n - 64), t1 = Load(s + n - 48), t2 = Load(s + n - 32), t3 = Load(s + n - 16);
    Byte* const end = d + n;
    while (end - d > 64) {
        __m128i a = Load(s), b = Load(s + 16), c = Load(s + 32), e = Load(s + 48);
        Store(d, a);
        Store(d + 16, b);
        Store(d + 32, c);
        Store(d + 48, e);
        d += 64;
        s += 64;
    }
    Store(end - 64, t0);
    Store(end - 48, t1);
    Store(end - 32, t2);
    Store(end - 16, t3);
}

// More than 256 bytes, the destination above the source and overlapping it: the same
// from the back; the first 64 bytes, loaded first, go last.
void MoveUp(Byte* d, const Byte* s, std::size_t n) {
    __m128i h0 = Load(s), h1 = Load(s + 16), h2 = Load(s + 32), h3 = Load(s + 48);
    Byte* const begin = d;
    Byte* e = d + n;
    const Byte* f = s + n;
    while (e - begin > 64) {
        __m128i a = Load(f - 16), b = Load(f - 32), c = Load(f - 48), g = Load(f - 64);
        Store(e - 16, a);
        Store(e - 32, b);
        Store(e - 48, c);
        Store(e - 64, g);
        e -= 64;
        f -= 64;
    }
    Store(begin, h0);
    Store(begin + 16, h1);
    Store(begin + 32, h2);
    Store(begin + 48, h3);
}

inline void StringMove(Byte* d, const Byte* s, std::size_t n) {
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}

inline void Move(void* dst, const void* src, std::size_t n) {
    Byte* d = static_cast<Byte*>(dst);
    const Byte* s = static_cast<const Byte*>(src);
    if (n <= 16) return MoveSmall(d, s, n);
    if (n <= 256) return MoveMedium(d, s, n);
    // How far up the destination lies from the source, and the source from the
    // destination (each wraps where it is below).
    std::size_t up = reinterpret_cast<std::uintptr_t>(d) - reinterpret_cast<std::uintptr_t>(s);
    std::size_t down = reinterpret_cast<std::uintptr_t>(s) - reinterpret_cast<std::uintptr_t>(d);
    if (up >= n && down >= n) return n >= StringMoveFrom ? StringMove(d, s, n) : MoveApart(d, s, n);
    if (down < n) return MoveDown(d, s, n);
    MoveUp(d, s, n);
}
}

extern "C" void* memmove(void* dst, const void* src, std::size_t n) {
    Move(dst, src, n);
    return dst;
}

extern "C" void* memcpy(void* dst, const void* src, std::size_t n) {
    Move(dst, src, n);
    return dst;
}
