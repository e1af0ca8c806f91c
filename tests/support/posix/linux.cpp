// The test support's helpers that only POSIX systems have: exec's argument
// and environment lists, the engine run without a working folder, and what
// Linux's /proc tells.
#include <fstream>
#include <unistd.h>

#include "support/support.h"

namespace testing_support {

std::vector<char*> c_args(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> env = current_environment();
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

EngineRun run_in_removed_folder(const std::vector<std::string>& args) {
    TempDir parent;
    fs::path gone = parent / "gone";
    fs::create_directory(gone);
    std::vector<std::string> shell{"-c", "cd \"$1\" && rmdir \"$1\" && shift && exec \"$@\"", "sh", gone.string(),
                                   ENGINE.string()};
    shell.insert(shell.end(), args.begin(), args.end());
    return run_engine(shell, {}, std::nullopt, "/bin/sh");
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> kids;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child;
    while (in >> child) kids.push_back(child);
    return kids;
}

bool ended_within(pid_t pid, double seconds) {
    for (double waited = 0; waited < seconds; waited += 0.05) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        // The state follows the name, which is in parentheses and may hold spaces.
        auto close = line.rfind(')');
        char state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
        if (state == 'Z' || state == 'X') return true;
        usleep(50000);
    }
    return false;
}

int seccomp_mode(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Seccomp:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

}  // namespace testing_support
