#include "timing/StatsReport.hpp"
#include "platform/NotBuilt.hpp"
void ReportHead() { NotBuilt("ReportHead"); }
void WriteOutputAndReport() { NotBuilt("WriteOutputAndReport"); }
