// tests/platform/DosHandlesSupport.hpp - what the DOS stand-in's suites share: whole
// files read and written, the command line set, names opened and handles read and
// written through the DOS calls.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "platform/DosFiles.hpp"
#include "platform/DosProcess.hpp"

inline std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void WriteAll(const std::filesystem::path& p, const std::string& s) {
    std::ofstream f(p, std::ios::binary);
    f << s;
}

inline void Arguments(std::initializer_list<const char*> args) {
    std::vector<const char*> v{"vurn"};
    v.insert(v.end(), args.begin(), args.end());
    TestSetArguments(static_cast<int>(v.size()), v.data());
}

inline std::uint16_t Open(const std::string& name, std::uint16_t& h) { return DosOpen(Cs(name), h); }
inline std::uint16_t Create(const std::string& name, std::uint16_t& h) { return DosCreate(Cs(name), h); }

inline std::string ReadHandle(std::uint16_t h) {
    std::string s;
    char buf[512];
    std::uint16_t got = 0;
    while (DosRead(h, buf, sizeof buf, got) == 0 && got > 0) s.append(buf, got);
    return s;
}

// 0xFFFE: the write took fewer bytes than it was given.
inline std::uint16_t WriteHandle(std::uint16_t h, const std::string& s) {
    std::uint16_t done = 0;
    std::uint16_t code = DosWrite(h, s.data(), static_cast<std::uint16_t>(s.size()), done);
    if (code == 0 && done != s.size()) return 0xFFFE;
    return code;
}
