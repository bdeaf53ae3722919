// tests/sort/SortSupport.hpp - the line index filled in either storage mode, read
// back, and an independent model of the quicksort that says what order to expect.
#pragma once
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>
#include "TestSupport.hpp"

// Key options as option set-up leaves them.
void SetKeyOptions(std::int32_t column, bool ignoreCase);

// Fresh heap and index holding the lines (cut at 255) in conventional mode, or with
// the texts as images in a fresh XMS block; LineCount is the last line number.
void StoreLines(const std::vector<std::string>& lines, bool xms);
void ReleaseStore();            // frees the XMS block, back to conventional mode

std::vector<int> IndexOrder();              // the input number behind each entry, 0..LineCount
std::vector<std::string> IndexTexts();      // the stored text behind each entry

// The sort scheme over the keys of the lines: the expected order of input numbers.
struct ModelCall {
    int depth, L, R;
};
struct ModelResult {
    std::vector<int> order;
    int maxDepth = 0;
    long calls = 0;
    std::vector<ModelCall> callList;   // every call in the order of entry
};
std::string ModelKey(const std::string& line, std::int32_t column, bool ignoreCase);
ModelResult ModelSort(const std::vector<std::string>& lines, std::int32_t column, bool ignoreCase);

// Distinct lines arranged so that every pivot is the smallest key of its range: the
// recursion deepens by one level per line.
std::vector<std::string> WorstCaseLines(int n);

// Seeded lines of 0 to maxLen characters over a small alphabet rich in ties, case
// pairs, blanks, the characters between the two letter cases and bytes from 80h up.
std::vector<std::string> RandomLines(std::mt19937& rng, int n, int maxLen);

// Runs body in a forked child with the console captured and the stop probe joined;
// an XMS block that StoreLines took is freed at the stop as the store's handler would.
ChildRun RunInChild(const std::function<void()>& body);
