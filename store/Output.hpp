// store/Output.hpp - the sorted lines written in index order, or backwards for /D.
#pragma once
#include <cstdint>

void WriteSortedLines();
// Take the pending write failure, name it on the screen (quietly for a closed pipe)
// and give the exit code it calls for.
std::uint8_t ReportWriteFailure();
