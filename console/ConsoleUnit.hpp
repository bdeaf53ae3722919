// console/ConsoleUnit.hpp - what the program takes from the console unit: the
// console text device, cursor row, direct writes, the wait and Ctrl-Break.
#pragma once
#include <cstdint>
#include "platform/CountedString.hpp"
#include "platform/TextFile.hpp"

void ConsoleInit();                // start-up step 2: binds InputText and OutputText
void AttachConsole(TextFile& f);   // binds f to the console device (caller opens it)
std::uint8_t CursorRow();
void WaitMs(std::uint16_t ms);
void PutStringAt(const CountedString& text, std::uint8_t row, std::uint8_t column,
                 std::uint8_t attribute);
std::uint8_t ConsoleAttribute();
// PutStringAt of the one character ch on row CursorRow() in ConsoleAttribute().
void PutCharOnCursorRow(char ch, std::uint8_t column);
// What the direct writes put in cells and the screen does not show yet, shown now.
void ShowDirectWrites();
