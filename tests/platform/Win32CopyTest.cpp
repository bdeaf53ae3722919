// tests/platform/Win32CopyTest.cpp - the Windows build's own memcpy and memmove
// (platform/win32/HostCopy.cpp), called through pointers so that the compiler cannot
// put its own copy in their place: every length across the steps of the routine, every
// alignment of both ends, overlaps both ways and at every distance near the steps, and
// not a byte written outside the destination. Built for Windows only.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {
using Copy = void* (*)(void*, const void*, std::size_t);
Copy volatile MemCopy = std::memcpy;
Copy volatile MemMove = std::memmove;

// The lengths where the routine changes its way, each with its neighbours.
std::vector<std::size_t> Lengths() {
    std::vector<std::size_t> n;
    for (std::size_t k = 0; k <= 300; ++k) n.push_back(k);
    for (std::size_t edge : {320u, 383u, 384u, 385u, 511u, 512u, 1000u, 4095u, 4096u, 4097u, 5003u, 70001u})
        n.push_back(edge);
    return n;
}

std::uint8_t Pattern(std::size_t k) { return static_cast<std::uint8_t>(k * 131 + 7 + (k >> 8)); }

struct Arena {
    std::vector<std::uint8_t> Bytes;
    explicit Arena(std::size_t n) : Bytes(n) {
        for (std::size_t k = 0; k < n; ++k) Bytes[k] = Pattern(k);
    }
};
}

// Apart: the bytes arrive, the bytes around the destination stay, the destination comes back.
TEST(Win32Copy, CopiesApartAtEveryLengthAndAlignment) {
    for (std::size_t n : Lengths()) {
        const std::size_t shifts = n <= 300 ? 16 : 3;
        for (std::size_t from = 0; from < shifts; ++from)
            for (std::size_t to = 0; to < shifts; ++to) {
                Arena src(n + 64);
                std::vector<std::uint8_t> dst(n + 64, 0xEE);
                for (Copy f : {MemCopy, MemMove}) {
                    std::fill(dst.begin(), dst.end(), 0xEE);
                    ASSERT_EQ(f(dst.data() + 16 + to, src.Bytes.data() + from, n), dst.data() + 16 + to);
                    for (std::size_t k = 0; k < dst.size(); ++k) {
                        bool inside = k >= 16 + to && k < 16 + to + n;
                        std::uint8_t want = inside ? src.Bytes[from + k - 16 - to] : 0xEE;
                        ASSERT_EQ(dst[k], want) << "n " << n << " from " << from << " to " << to << " at " << k;
                    }
                }
            }
    }
}

// Overlapping both ways: the result is that of a copy through a third buffer.
TEST(Win32Copy, MovesOverlapsBothWaysAtEveryDistance) {
    for (std::size_t n : Lengths()) {
        if (n < 2) continue;
        std::vector<std::ptrdiff_t> distances;
        for (std::ptrdiff_t d = 1; d <= 80; ++d) distances.push_back(d);
        for (std::ptrdiff_t d : {127, 128, 129, 255, 256, 257}) distances.push_back(d);
        for (std::ptrdiff_t d : distances) {
            if (static_cast<std::size_t>(d) >= n) continue;
            for (int way : {-1, 1}) {
                for (std::size_t skew = 0; skew < (n <= 300 ? 4u : 1u); ++skew) {
                    Arena a(n + 2 * d + 64);
                    std::uint8_t* base = a.Bytes.data() + d + 16 + skew;
                    std::uint8_t* dst = base + way * d;
                    std::vector<std::uint8_t> want = a.Bytes;
                    std::vector<std::uint8_t> moved(base, base + n);
                    std::copy(moved.begin(), moved.end(), want.begin() + (dst - a.Bytes.data()));
                    ASSERT_EQ(MemMove(dst, base, n), dst);
                    ASSERT_EQ(a.Bytes, want) << "n " << n << " distance " << way * d << " skew " << skew;
                }
            }
        }
    }
}

// Onto itself: nothing changes.
TEST(Win32Copy, MovesOntoItselfUnchanged) {
    for (std::size_t n : Lengths()) {
        Arena a(n + 32);
        std::vector<std::uint8_t> want = a.Bytes;
        ASSERT_EQ(MemMove(a.Bytes.data() + 5, a.Bytes.data() + 5, n), a.Bytes.data() + 5);
        ASSERT_EQ(a.Bytes, want) << "n " << n;
    }
}
