// The platform layer on every POSIX system; what only Linux has is in
// linux.cpp, what only macOS has in darwin.cpp, and the mechanisms that come
// in two forms in the files unix.h names.
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "platform/unix.h"

extern char** environ;

namespace ravik {

std::string error_text(int error) { return std::strerror(error); }

std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::optional<std::string> environment_variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

void telemetry_off() {
    // ONNX Runtime reads its switch once, when its first environment is made,
    // and then makes no identifier, no event store and no uploader; without
    // it, it reads /etc/machine-id (or, where that is missing, starts a
    // shell to run blkid and hostname) and keeps events under ~/.cache. The
    // children inherit the same environment.
    for (const char* name : {"ORT_DISABLE_TELEMETRY", "HF_HUB_DISABLE_TELEMETRY"}) setenv(name, "1", 1);
}

void Fd::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int open_file(const fs::path& path, FileOpen how, int& fd) {
    switch (how) {
        case FileOpen::read: fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); break;
        case FileOpen::read_without_blocking:
            fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            break;
        case FileOpen::create_new: fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); break;
        case FileOpen::replace: fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); break;
    }
    return fd < 0 ? errno : 0;
}

namespace {
FileFacts facts_of(const struct stat& st) {
    return {S_ISREG(st.st_mode), static_cast<long long>(st.st_size), S_ISDIR(st.st_mode)};
}
}  // namespace

int look_at(const fs::path& path, FileFacts& facts) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    facts = facts_of(st);
    return 0;
}

int look_at(int fd, FileFacts& facts) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    facts = facts_of(st);
    return 0;
}

int write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int sync_file(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int close_file(int fd) { return ::close(fd) == 0 ? 0 : errno; }

// Everything the bundled libraries take from a POSIX system is in its C
// library, which the engine needs as much.
std::optional<SystemShortfall> cleanup_shortfall() { return std::nullopt; }

int folder_names(const fs::path& folder, std::vector<std::string>& names) {
    names.clear();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return ec ? ec.value() : 0;
}

int delete_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    return ec ? ec.value() : 0;
}

int copy_over(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return ec ? ec.value() : 0;
}

long long free_space(const fs::path& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
}

int move_path(const fs::path& from, const fs::path& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

long long process_id() { return ::getpid(); }

void close_on_exec_from(int first) {
    struct rlimit limit {};
    rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    // A limit that is "unlimited" or huge would take long to walk through;
    // descriptors beyond these are not handed out by the system in practice.
    if (last == RLIM_INFINITY || last > (1 << 20)) last = 1 << 20;
    for (int fd = first; fd < static_cast<int>(last); ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

void exec_child(ChildStart& start) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        if (current.sa_handler != SIG_DFL && (current.sa_handler != SIG_IGN || sig == SIGPIPE)) {
            ::sigaction(sig, &fallback, nullptr);
        }
    }
    if (!bind_to_engine(start.parent)) ::_exit(127);
    ::sigprocmask(SIG_SETMASK, &start.mask, nullptr);
    int null_fd = ::open("/dev/null", O_RDONLY);
    bool ready = null_fd >= 0 && ::dup2(null_fd, STDIN_FILENO) >= 0;
    // dup2 onto itself would leave close-on-exec set.
    for (auto [from, to] : {std::pair{start.out_fd, STDOUT_FILENO}, std::pair{start.err_fd, STDERR_FILENO}}) {
        ready = ready && (from == to ? ::fcntl(to, F_SETFD, 0) == 0 : ::dup2(from, to) >= 0);
    }
    if (ready && start.folder != nullptr) ready = ::chdir(start.folder) == 0;
    if (ready) ::execve(start.argv[0], start.argv, environ);
    const int error = errno != 0 ? errno : EINVAL;
    start.error = error;
    if (start.report_fd >= 0) [[maybe_unused]] ssize_t n = ::write(start.report_fd, &error, sizeof error);
    ::_exit(127);
}

namespace {

// Wakes timed waits on the cancel flag. Made before main() runs, so that
// set_wake() never has to create anything and stays async-signal-safe.
struct WakePipe {
    int read_end = -1;
    int write_end = -1;
    WakePipe() {
        int r = -1, w = -1;
        if (open_pipe(r, w) != 0) return;
        if (::fcntl(r, F_SETFL, O_NONBLOCK) != 0 || ::fcntl(w, F_SETFL, O_NONBLOCK) != 0) {
            ::close(r);
            ::close(w);
            return;
        }
        read_end = r;
        write_end = w;
    }
};
WakePipe WAKE;
// Set with the wake, for the writer of standard output, which waits less
// once it is set. Lock-free, so set_wake() stays async-signal-safe.
std::atomic<bool> WOKEN{false};

void (*CONSOLE_HANDLER)() = nullptr;
void on_signal(int) {
    if (CONSOLE_HANDLER != nullptr) CONSOLE_HANDLER();
}

bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// ---- Standard output: the engine's one channel to its caller.

// How long, in all, a line may still wait for a reader that does not read
// once the wake is set: enough for one that reads to take the last lines,
// short enough that the exit never depends on it.
constexpr int GRACE_MS = 100;

enum class OutputKind {
    file,    // a regular file: a write never waits for a reader
    pipe,    // a pipe or FIFO: lines up to its capacity are written whole or not at all
    socket,  // written with send(), each call without blocking
    device,  // a terminal or another device
};

struct Output {
    dev_t device = 0;  // what standard output was when this was set up
    ino_t inode = 0;
    OutputKind kind = OutputKind::file;
    int fd = STDOUT_FILENO;    // the descriptor lines are written to
    bool nonblocking = false;  // fd is a description of our own, non-blocking
    bool gone = false;         // the reader has gone away: nothing more is written
    int grace_ms = GRACE_MS;   // what is left of the wait once the wake is set
};

Output open_output(const struct stat& st) {
    Output out;
    out.device = st.st_dev;
    out.inode = st.st_ino;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return out;
    if (S_ISSOCK(st.st_mode)) {
        out.kind = OutputKind::socket;
        out.nonblocking = true;  // send() takes MSG_DONTWAIT for each call
        return out;
    }
    out.kind = S_ISFIFO(st.st_mode) ? OutputKind::pipe : OutputKind::device;
    int fd = open_own_standard_output();
    if (fd >= 0) {
        out.fd = fd;
        out.nonblocking = true;
    } else if (errno == ENXIO && out.kind == OutputKind::pipe) {
        out.gone = true;  // a pipe that nobody reads any more
    }
    // Otherwise the caller's descriptor is written to once poll says there
    // is room, which for a line of up to PIPE_BUF bytes means it does not
    // block.
    return out;
}

// Set up at the first line, and again whenever standard output has been
// replaced since (only tests do that, capturing what the engine writes).
Output& output() {
    static Output out;
    static bool ready = false;
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) {
        st = {};
        st.st_mode = S_IFREG;  // nothing to write to: each write fails at once
    }
    if (!ready || st.st_dev != out.device || st.st_ino != out.inode) {
        if (ready && out.fd != STDOUT_FILENO) ::close(out.fd);
        out = open_output(st);
        ready = true;
    }
    return out;
}

int output_watch_fd() {
    const Output& out = output();
    return out.kind == OutputKind::file || out.gone ? -1 : out.fd;
}

// What poll is asked for when only the reader's going away matters. POSIX
// reports POLLHUP whatever is asked, but macOS's poll, made on kqueue, watches
// a descriptor for nothing unless POLLHUP (or a reading event) is asked for.
constexpr short GONE = POLLHUP;

bool reader_gone_from(short revents) { return (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0; }

enum class OutputWait { ready, again, give_up };

// Waits for `events` on standard output (GONE: only for its reader going
// away), at most `cap_ms` (-1: no limit), ending early when the wake is
// set. Once it is set, a line that can be dropped is given up at once and
// any other gets what is left of the grace.
OutputWait wait_output(Output& out, short events, int cap_ms, bool droppable) {
    const bool woken = WOKEN.load();
    if (woken && (droppable || out.grace_ms <= 0)) return OutputWait::give_up;
    int timeout = cap_ms;
    if (woken) timeout = timeout < 0 ? out.grace_ms : std::min(timeout, out.grace_ms);
    // Without a wake pipe the flag is looked at every 0.1 s.
    const int wake = woken ? -1 : WAKE.read_end;
    if (!woken && wake < 0 && (timeout < 0 || timeout > 100)) timeout = 100;
    pollfd fds[2] = {{out.fd, events, 0}, {wake, POLLIN, 0}};
    auto start = std::chrono::steady_clock::now();
    int rc = ::poll(fds, 2, timeout);
    if (woken) {
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        out.grace_ms -= std::max<int>(1, static_cast<int>(spent.count()));
    }
    if (rc < 0) return errno == EINTR ? OutputWait::again : OutputWait::give_up;
    if (reader_gone_from(fds[0].revents)) {
        out.gone = true;
        return OutputWait::give_up;
    }
    return (fds[0].revents & events) != 0 ? OutputWait::ready : OutputWait::again;
}

// A line longer than PIPE_BUF goes into a pipe whole only when the pipe can
// hold it and is empty: the pipe is grown to the line's length if need be
// (only its size changes for the reader), then the writer waits until the
// reader has taken everything before it. False when the line is given up.
bool room_for_whole(Output& out, size_t length, bool droppable) {
    // A line the pipe cannot be made to hold goes out in parts.
    if (grow_pipe(out.fd, length) < length) return true;
    while (pipe_queued(out.fd) > 0) {
        if (wait_output(out, GONE, 10, droppable) == OutputWait::give_up) return false;
    }
    return true;
}

}  // namespace

// The child gets the default SIGPIPE (the engine ignores it, and an ignored
// disposition survives exec) and is killed when the engine dies, even by
// SIGKILL, so that no encode runs on into an orphaned workspace.
// posix_spawn cannot ask for that, so the child is made by spawn_child
// (unix.h); until exec it makes only async-signal-safe calls on memory
// prepared here.
int start_child(const std::vector<std::string>& args, int out_fd, int err_fd, const fs::path& folder,
                ChildId& child) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ChildStart start{argv.data(), folder.empty() ? nullptr : folder.c_str(), out_fd, err_fd, ::getpid(), {}};

    // No handler of ours may run in the child before exec: it would act on
    // the engine's state, which the child shares. All signals stay blocked
    // until the child has reset every handled one to its default.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &start.mask);
    pid_t pid = spawn_child(start);
    int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &start.mask, nullptr);
    if (pid < 0) return fork_error;
    if (start.error != 0) {
        int error = start.error;
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return error;
    }
    child = pid;
    return 0;
}

void terminate_child(ChildId child) { ::kill(static_cast<pid_t>(child), SIGTERM); }

bool child_exited(ChildId child, double seconds) {
    const pid_t pid = static_cast<pid_t>(child);
    const auto start = std::chrono::steady_clock::now();
    // A child that has just closed its output is usually gone a fraction of
    // a millisecond later: the first looks come soon, then every 10 ms.
    useconds_t pause = 100;
    while (true) {
        siginfo_t info{};
        int flags = WEXITED | WNOWAIT | (seconds >= 0 ? WNOHANG : 0);
        int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
        if (rc == 0 && info.si_pid == pid) return true;
        if (rc < 0 && errno != EINTR) return true;  // nothing left to wait for
        if (rc == 0 && seconds >= 0) {
            const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
            if (waited.count() >= seconds) return false;
            ::usleep(pause);
            pause = std::min<useconds_t>(pause * 2, 10000);
        }
    }
}

bool reap_child(ChildId child) {
    int status = 0;
    while (::waitpid(static_cast<pid_t>(child), &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int read_some(int fd, char* buffer, size_t size, size_t& got) {
    while (true) {
        ssize_t n = ::read(fd, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        got = static_cast<size_t>(n);
        return 0;
    }
}

long long read_at(int fd, char* buffer, size_t size, long long offset) {
    return ::pread(fd, buffer, size, static_cast<off_t>(offset));
}

long long file_size(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

void set_wake() {
    WOKEN.store(true);
    if (WAKE.write_end >= 0) {
        char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(WAKE.write_end, &byte, 1);
    }
}

bool wake_ready() { return WAKE.read_end >= 0; }

void wait_wake(double seconds) {
    if (WAKE.read_end < 0) {
        usleep(static_cast<useconds_t>(seconds * 1e6));
    } else {
        pollfd fd{WAKE.read_end, POLLIN, 0};
        while (::poll(&fd, 1, static_cast<int>(seconds * 1000)) < 0 && errno == EINTR) {
        }
    }
}

int wait_readable(int fd, bool watch_wake, int milliseconds, Readiness& ready) {
    // Standard output is watched for its reader going away alone: poll
    // reports an error or a hang-up whatever events are asked for.
    pollfd waits[3] = {{fd, POLLIN, 0}, {watch_wake ? WAKE.read_end : -1, POLLIN, 0}, {output_watch_fd(), GONE, 0}};
    ready = {};
    if (::poll(waits, 3, milliseconds) < 0) return errno == EINTR ? 0 : errno;
    ready.readable = waits[0].revents != 0;
    ready.woken = waits[1].revents != 0;
    ready.output_gone = waits[2].revents != 0 && standard_output_gone();
    return 0;
}

void route_console_signals(void (*handler)()) {
    CONSOLE_HANDLER = handler;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader that goes away must not kill us half-way through cleanup.
    signal(SIGPIPE, SIG_IGN);
}

bool write_standard_output(const std::string& line, bool droppable) {
    Output& out = output();
    if (out.gone) return false;
    if (out.kind == OutputKind::pipe && line.size() > PIPE_BUF && !room_for_whole(out, line.size(), droppable)) {
        return !out.gone;
    }
    size_t done = 0;
    while (done < line.size()) {
        // A file never waits; anything else is written once there is room.
        if (!out.nonblocking && out.kind != OutputKind::file) {
            OutputWait wait = wait_output(out, POLLOUT, -1, droppable && done == 0);
            if (wait == OutputWait::give_up) return !out.gone;
            if (wait == OutputWait::again) continue;
        }
        // Into the caller's own (blocking) description of a pipe, a write
        // of up to PIPE_BUF bytes goes in whole once poll has seen room, and
        // so never blocks; a longer line goes in such pieces.
        size_t piece = line.size() - done;
        if (!out.nonblocking && out.kind == OutputKind::pipe) piece = std::min<size_t>(piece, PIPE_BUF);
        ssize_t n = out.kind == OutputKind::socket
                        ? ::send(out.fd, line.data() + done, piece, MSG_DONTWAIT | MSG_NOSIGNAL)
                        : ::write(out.fd, line.data() + done, piece);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_output(out, POLLOUT, -1, droppable && done == 0) == OutputWait::give_up) return !out.gone;
            continue;
        }
        // Any failure but a reader that has gone (a full disk under a
        // file) loses this line only.
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) out.gone = true;
        return !out.gone;
    }
    return true;
}

bool standard_output_gone() {
    Output& out = output();
    if (!out.gone && out.kind != OutputKind::file) {
        pollfd fd{out.fd, GONE, 0};
        out.gone = ::poll(&fd, 1, 0) == 1 && reader_gone_from(fd.revents);
    }
    return out.gone;
}

void* load_library(const std::string& file, std::string& error) {
    void* library = dlopen(library_location(file).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* text = dlerror();
        error = text != nullptr ? text : "";
    }
    return library;
}

void* library_function(void* library, const char* name, std::string& error) {
    dlerror();
    void* found = dlsym(library, name);
    if (found == nullptr) {
        const char* text = dlerror();
        error = text != nullptr ? text : "";
    }
    return found;
}

void unload_library(void* library) { dlclose(library); }

int open_folder(const fs::path& path, bool follow_link, int& fd) {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | (follow_link ? 0 : O_NOFOLLOW) | O_CLOEXEC);
    return fd < 0 ? errno : 0;
}

int lock_folder(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }

bool same_folder(int fd, const fs::path& path) {
    struct stat open_st {}, path_st {};
    return ::fstat(fd, &open_st) == 0 && open_st.st_nlink > 0 && ::lstat(path.c_str(), &path_st) == 0 &&
           open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

bool private_folder(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

int make_unique_folder(std::string& pattern) { return ::mkdtemp(pattern.data()) == nullptr ? errno : 0; }

int make_folder(const fs::path& path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }

size_t name_max(const fs::path& folder) {
    long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
}

std::string search_path(const std::string& name) {
    const char* path_env = std::getenv("PATH");
    std::string search = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    size_t begin = 0;
    while (begin <= search.size()) {
        size_t end = search.find(':', begin);
        if (end == std::string::npos) end = search.size();
        std::string dir = search.substr(begin, end - begin);
        fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
        if (regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
            std::error_code ec;
            fs::path absolute = dir.empty() ? fs::absolute(candidate, ec) : candidate;
            if (!ec) return absolute.string();
        }
        begin = end + 1;
    }
    for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin"}) {
        fs::path candidate = fs::path(dir) / name;
        if (regular_file(candidate)) return candidate.string();
    }
    return "";
}

fs::path home_folder(const std::string& user) {
    if (user.empty()) {
        const char* home = std::getenv("HOME");
        if (home && *home) return home;
        if (passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
        return {};
    }
    if (passwd* pw = ::getpwnam(user.c_str())) return pw->pw_dir;
    return {};
}

const char* line_separator() { return "\n"; }

const char* executable_suffix() { return ""; }

fs::path os_path(const std::string& text) { return fs::path(text); }

std::string utf8_path(const fs::path& path) { return path.string(); }

}  // namespace ravik
