// platform/DosEnd.hpp - the end of the DOS process (int 21h 4Ch) and what DOS does when
// it takes a break (int 23h), at the top of the platform layer: it calls the rewrite's,
// the screen's and the keyboard's steps itself, in a fixed order.
#pragma once
#include <cstdint>

// Ctrl-C (int 23h): a break noted by the host's handler is taken at the next DOS call
// that checks it: the keyboard is emptied, "^C" and a line end are shown, and the
// handler set here runs (the run time's: it stops the program); with none, the process
// ends with 255.
void DosSetCtrlCHandler(void (*handler)());

// 4Ch: an uncommitted new file removed, an output still open cut where its writes
// ended, the screen's pending output sent, the terminal put back, then the end. After
// a break that a signal caused, the process ends by that signal instead.
[[noreturn]] void DosExit(std::uint8_t code);
