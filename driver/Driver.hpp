// driver/Driver.hpp - the program's entry: the start-up order and the main flow.
#pragma once

[[noreturn]] void VurnMain(int argc, char** argv);

// The start-up order and the main flow, for tests that run a whole program in a
// forked child after setting up the stand-ins.
void RunInitialisations();
[[noreturn]] void RunMainFlow();
