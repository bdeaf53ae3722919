// timing/StatsReport.hpp - the six report lines and the output step around them.
#pragma once

void ReportHead();                 // lines 1 to 3
void WriteOutputAndReport();
