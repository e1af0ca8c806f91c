// Programs started by the tests on POSIX systems: posix_spawn, waitpid.
#include "support/process.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "platform/platform.h"

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

namespace {

std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

const fs::path NULL_DEVICE = "/dev/null";
const char* const LOCAL_SERVER_HOST = "127.0.0.1";
const bool SYSTEM_TRUST_REFUSES_TEST_AUTHORITY = true;
const char* const UNTRUSTED_CERTIFICATE_TEXT = "SSL certificate problem";

std::map<std::string, std::string> current_environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    return env;
}

ProcessId start_program(const std::vector<std::string>& args, int out_fd, const std::optional<fs::path>& errors,
                        const std::map<std::string, std::string>& env, const std::optional<fs::path>& cwd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (errors) posix_spawn_file_actions_addopen(&actions, 2, errors->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    auto variables = current_environment();
    for (const auto& [k, v] : env) variables[k] = v;
    std::vector<std::string> entries;
    for (const auto& [k, v] : variables) entries.push_back(k + "=" + v);
    auto argv = pointers(args);
    auto envp = pointers(entries);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

int wait_program(ProcessId id) {
    int status = 0;
    if (waitpid(static_cast<pid_t>(id), &status, 0) != static_cast<pid_t>(id)) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool program_ended(ProcessId id, int& status) {
    int raw = 0;
    if (waitpid(static_cast<pid_t>(id), &raw, WNOHANG) != static_cast<pid_t>(id)) return false;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
}

void kill_program(ProcessId id) {
    kill(static_cast<pid_t>(id), SIGKILL);
    waitpid(static_cast<pid_t>(id), nullptr, 0);
}

int run_captured(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, std::string& out) {
    return run_piped(args, env, out);
}

void make_fifo(const fs::path& path) {
    if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path.string());
}

void make_endless_link(const fs::path& path) { fs::create_symlink("/dev/zero", path); }

bool make_file_link(const fs::path& target, const fs::path& link) {
    fs::create_symlink(target, link);
    return true;
}

void put_file(const fs::path& file, const fs::path& to) {
    std::error_code not_linked;
    fs::create_hard_link(file, to, not_linked);
    if (not_linked) fs::copy_file(file, to);
}

bool only_the_user_may_use(const fs::path& folder) {
    return (fs::status(folder).permissions() & fs::perms::all) == fs::perms::owner_all;
}

std::string empty_library_text(const std::string&) { return "file too short"; }
std::string missing_library_text() { return "cannot open shared object file: No such file or directory"; }

const char* const HOME_VARIABLE = "HOME";
const char* const LIBRARY_PATH_VARIABLE = "LD_LIBRARY_PATH";

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    char buf[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        out += buf;
    }
    return out;
}

}  // namespace testing_support
