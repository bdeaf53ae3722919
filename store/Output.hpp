// store/Output.hpp - the sorted lines written in index order, or backwards for /D.
#pragma once

void WriteSortedLines();
