// The parts of starting programs that are the same on every system.
#include "support/process.h"

#include <stdexcept>

#include "platform/platform.h"

namespace testing_support {

int run_piped(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, std::string& out) {
    int read_end = -1, write_end = -1;
    if (ravik::open_pipe(read_end, write_end) != 0) throw std::runtime_error("pipe failed");
    ProcessId id = -1;
    try {
        id = start_program(args, write_end, NULL_DEVICE, env, std::nullopt);
    } catch (...) {
        ravik::close_file(read_end);
        ravik::close_file(write_end);
        throw;
    }
    ravik::close_file(write_end);
    char buf[65536];
    size_t got = 0;
    while (ravik::read_some(read_end, buf, sizeof buf, got) == 0 && got > 0) out.append(buf, got);
    ravik::close_file(read_end);
    return wait_program(id);
}

}  // namespace testing_support
