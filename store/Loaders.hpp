// store/Loaders.hpp - reading every input line into the line index, one loader for
// each storage mode.
#pragma once

void LoadLinesConventional();
void LoadLinesXms();
// After the report: what of the input the lines do not hold, if anything (lines cut
// at 255 characters, text after the ^Z that ended the input), and the hint on LF
// line ends when an LF alone was read.
void WarnLostInput();
