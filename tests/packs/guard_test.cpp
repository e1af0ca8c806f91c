// The pack modes run without the offline guard. The engine runs under
// ptrace, which holds it at its exit while the process is still whole, so
// the test can read its seccomp mode after the command has done everything.
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include "packs/local.h"


using namespace testing_support;

namespace {

struct AtExit {
    int seccomp = -1;
    std::string last_type;
};

AtExit run_to_exit(const Installation& engine, const std::vector<std::string>& args, const fs::path& out) {
    std::vector<std::string> words{engine.exe.string()};
    words.insert(words.end(), args.begin(), args.end());
    const std::vector<std::string> variables = testing_support::environment_with(engine.env());
    auto argv = testing_support::c_args(words);
    auto envp = testing_support::c_args(variables);

    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    AtExit seen;
    int status = 0;
    ::waitpid(pid, &status, 0);  // stopped at the exec
    EXPECT_TRUE(WIFSTOPPED(status));
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
    ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    while (::waitpid(pid, &status, 0) == pid && WIFSTOPPED(status)) {
        int signal = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            seen.seccomp = seccomp_mode(pid);
        } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
            // The engine starting itself again with its runtime's settings.
        } else {
            signal = WSTOPSIG(status);  // not ours: hand it on
        }
        ::ptrace(PTRACE_CONT, pid, nullptr, signal);
    }
    std::string text = read_file(out);
    auto start = text.rfind('\n', text.size() > 1 ? text.size() - 2 : 0);
    std::string last = text.substr(start == std::string::npos ? 0 : start + 1);
    if (!last.empty()) seen.last_type = Json::parse(last)["type"].get<std::string>();
    return seen;
}

}  // namespace

TEST(OfflineGuard, StatusAndRemoveRunWithoutTheFilter) {
    Installation engine(Json::object({{"voice", pack("Voice", {})}}));
    TempDir dir;
    write_file(dir / "job.json", R"({"files": []})");
    struct Case {
        std::vector<std::string> args;
        int seccomp;
        std::string last_type;
    } cases[] = {
        {{"--status"}, 0, "status"},
        {{"--remove", "voice"}, 0, "done"},
        // The same look at a request, which does switch the guard on.
        {{"--request", (dir / "job.json").string()}, 2, "error"},
    };
    for (const Case& c : cases) {
        AtExit seen = run_to_exit(engine, c.args, dir / "out.txt");
        EXPECT_EQ(seen.seccomp, c.seccomp) << c.args[0];
        EXPECT_EQ(seen.last_type, c.last_type) << c.args[0];
    }
}
