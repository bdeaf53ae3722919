// main.cpp - the program's entry: everything else lives in the library.
#include "driver/Driver.hpp"

int main(int argc, char** argv) { VurnMain(argc, argv); }
