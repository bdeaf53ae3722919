// timing/StatsReport.hpp - the six lines of the statistics report, in the three
// groups the run prints at different times.
#pragma once

void ReportHead();                 // lines 1 to 3
void ReportTimeAndMemory();        // lines 4 and 5
void ReportOutputFile();           // line 6
