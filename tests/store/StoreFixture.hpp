// tests/store/StoreFixture.hpp - shared set-up of the store suites: a scratch folder,
// a scripted machine (heap, XMS), the three streams, and a forked child that runs a
// piece of the program to its stop and reports what the stand-ins saw at the end.
#pragma once
#include <gtest/gtest.h>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "TestSupport.hpp"

// The machine a piece of the program runs on.
struct Machine {
    std::uint32_t heapBytes = 8u << 20;
    std::uint32_t xmsKB = 0;       // 0: no XMS driver
};

class StoreTest : public ::testing::Test {
protected:
    std::unique_ptr<ScratchDir> scratch;   // the working directory while the test runs
    std::filesystem::path dir;

    void SetUp() override;
    void TearDown() override;

    static void Put(const std::string& name, const std::string& data);
    static std::string Get(const std::string& name);
    static bool Exists(const std::string& name);
};

// A fresh machine and program state: heap, XMS driver (detected), text files, line
// index, options at their defaults, ConsoleText on the (captured) screen, InputText
// bound to `input` (empty: standard input) and opened, OutputText bound to `output`
// and created (empty: left on the console device).
void StartMachine(const Machine& m);
void OpenStreams(const std::string& input, const std::string& output, bool createOutput = true);

// Runs body in a forked child with the stop probe joined first (so it runs last),
// then StopProgram(0) if body returns.
ChildRun RunInChild(const std::function<void()>& body);

std::string DosLines(const std::vector<std::string>& lines);   // each line + CR LF
// The lines of a line index that holds lines 0 .. LineCount - 1 (before the driver
// lowers LineCount), read back through the entries in either storage mode.
std::vector<std::string> StoredLines();
