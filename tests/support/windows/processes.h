// What the Windows tests ask of the system's process list: the children a
// program started, and whether they have ended (windows/processes.cpp).
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace testing_support {

struct ChildProcess {
    unsigned long id = 0;
    std::string name;  // the executable's file name, "ffmpeg.exe"
};

// The processes whose parent is the started program `parent`.
std::vector<ChildProcess> children_of_program(ProcessId parent);
// True once the process `id` has ended (or never was), waiting up to `seconds`.
bool process_ended_within(unsigned long id, double seconds);
// Ends the process `id` at once, if it still runs.
void end_process(unsigned long id);

}  // namespace testing_support
