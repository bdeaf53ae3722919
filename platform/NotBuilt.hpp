// platform/NotBuilt.hpp - the placeholder of a routine not built yet: it says so and
// ends the process, never returning a made-up result.
#pragma once
#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void NotBuilt(const char* what) {
    std::fprintf(stderr, "vurn: %s is not built yet\n", what);
    std::_Exit(254);
}
