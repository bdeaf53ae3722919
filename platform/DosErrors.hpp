// platform/DosErrors.hpp - the DOS error codes the program and the DOS services name.
#pragma once
#include <cstdint>

constexpr std::uint16_t DosInvalidFunction = 1, DosFileNotFound = 2, DosPathNotFound = 3,
    DosNoHandle = 4, DosAccessDenied = 5, DosInvalidHandle = 6, DosWriteFault = 29,
    DosReadFault = 30, DosGeneralFailure = 31, DosSharingViolation = 32, DosFileExists = 80,
    DosDiskFull = 101;
