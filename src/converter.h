// The converter's run: arguments, file names, reading the source, the
// image delivered to the target (replace_sequence.h), messages and exit
// status. The only part of the program that prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exception.h"
#include "platform.h"

namespace velmorix {

// Exit statuses.
constexpr int ExitSuccess = 0;
constexpr int ExitFailure = 1;

// Runs what the given arguments (without the program's own name) ask for
// and returns the exit status: one conversion; or, where the platform
// says that the file manager started the program in a console of its own
// (consoleClosesAtExit), one conversion beside itself for each argument.
int runConverter(Platform& platform, const std::vector<std::string>& arguments);

// The size of an open file, found by seeking to its end and back, or -1
// when it cannot be seeked or its size does not fit in 32 bits.
std::int32_t seekFileSize(Platform& platform, FileHandle file);

// Prints the failure line for `failure`.
void reportFailure(Platform& platform, const Exception& failure);

}  // namespace velmorix
