// sort/Display.hpp - the recursion-depth marks and the debug trace around each call.
#pragma once
#include <cstdint>

void EntryDisplay(std::int32_t L, std::int32_t R);
void ExitDisplay();
