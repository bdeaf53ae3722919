// store/Loaders.hpp - reading every input line into the line index, one loader for
// each storage mode.
#pragma once

void LoadLinesConventional();
void LoadLinesXms();
// After the report: the lines that were cut at 255 characters, if any.
void WarnCutLines();
