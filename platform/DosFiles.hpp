// platform/DosFiles.hpp - the DOS handle services (int 21h) over the host's files:
// the process start, device information and files by handle. Every result is 0 or a
// DOS error code; host errors never leave the platform layer.
#pragma once
#include <cstdint>
#include "platform/CountedString.hpp"
#include "platform/DosErrors.hpp"

// Device-information word bits (int 21h 4400h).
constexpr std::uint16_t DevConsoleIn = 0x01, DevConsoleOut = 0x02, DevNull = 0x04,
    DevCharacter = 0x80;

// Process start, from main: keeps the arguments (the command tail), sets the signal
// rules and keeps handles 0 to 2 from being reused by files.
void DosStart(int argc, char** argv);

// int 21h 4400h: 0 and the device-information word, or a DOS code (a closed handle).
std::uint16_t DosDeviceInfo(std::uint16_t handle, std::uint16_t& info);

// Files by handle. A name is looked up as given (the spelling typed), then without
// regard to case. Handles 0, 1 and 2 are standard input, output and error.
std::uint16_t DosOpen(const CountedString& name, std::uint16_t& handle);    // 3Dh, read-only
std::uint16_t DosCreate(const CountedString& name, std::uint16_t& handle);  // 3Ch, emptied
// 3Ch for an output that keeps what it holds until its first write: the same names
// and failures, but an existing file's bytes stay (kept: a disk file with bytes)
// until DosEmptyFile, a write of no bytes at its start (40h with CX = 0). From then
// on the file is written over from its start and, at its close (or the end of the
// process, whatever ends it), cut where the writes ended: it ends with the bytes of
// an emptied file. Until then an old tail may still follow the new bytes.
std::uint16_t DosCreateKeeping(const CountedString& name, std::uint16_t& handle, bool& kept);
std::uint16_t DosEmptyFile(std::uint16_t handle);
// The end of the process for the files still open: each one written over is cut
// where its writes ended, as its close would cut it.
void DosCutWrittenOver();
std::uint16_t DosRead(std::uint16_t handle, void* buf, std::uint16_t n, std::uint16_t& got);
std::uint16_t DosWrite(std::uint16_t handle, const void* buf, std::uint16_t n, std::uint16_t& done);
std::uint16_t DosClose(std::uint16_t handle);
bool DosIsConsoleHandle(std::uint16_t handle);   // a handle opened on the name CON
bool DosBrokenPipe();                            // the last failed write met a closed pipe

// What a handle open for input really reads (CON and the keyboard's terminal read
// standard input): the file a name names (device and inode), a terminal, a disk file
// that holds bytes past what was read so far.
bool DosReadsFile(std::uint16_t handle, const CountedString& name);
bool DosReadsTerminal(std::uint16_t handle);
bool DosMoreOnDisk(std::uint16_t handle);
// The handle writes a file on a disk (no pipe, no device): a write there never waits
// for a reader.
bool DosWritesDiskFile(std::uint16_t handle);

#ifdef VURN_TEST_HOOKS
void TestFailNextWrite(std::uint16_t code);     // the next DosWrite to a file or handle fails
void TestFailWriteAfter(std::uint16_t code, unsigned goodWrites);  // after that many good ones
void TestFailNextRead(std::uint16_t code);
#endif
