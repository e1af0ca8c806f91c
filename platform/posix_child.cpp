// Binding a child to the engine's life with POSIX calls alone, for systems
// without a parent-death signal (macOS): each child is started through a
// watcher, a process forked from the engine that forks the child, forwards
// SIGTERM to it, and kills it when the engine's end of a pipe that only the
// engine holds closes, which the system does however the engine ends. The
// watcher is the child's parent, so the child's id names nobody else until
// the watcher has reaped it, and it exits with the child's status (or dies
// of its signal), so that the engine waits for, reaps and judges it as it
// would the child. kill_child asks the watcher (SIGUSR2) to kill the child
// at once, so that the watcher has ended only once the child has: a
// workspace lock or an output file the child held is free when the engine
// sees the end. The watcher keeps none of the engine's descriptors but the
// ones it needs: a copy of the read end of a pipe would hide from the child
// that its reader has gone.
//
// The watcher never execs: between fork and its end it makes only
// async-signal-safe calls, as a child of a process with threads must.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/unix.h"

namespace ravik {
namespace {

// The engine's life: the engine holds the write end for as long as it
// lives, every watcher the read end. Made before main() runs, close-on-exec,
// so that no program the engine starts holds it.
struct LifePipe {
    int read_end = -1;
    int write_end = -1;
    LifePipe() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        read_end = fds[0];
        write_end = fds[1];
    }
};
LifePipe LIFE;

// Set by the engine before each watcher is made: descriptors from here on
// are not open (getrlimit may not be called in the watcher).
int DESCRIPTOR_LIMIT = 0;

// The watcher's own state (in its copy of the engine's memory).
volatile pid_t WATCHED = 0;
int CHILD_ENDED = -1;  // write end of the pipe SIGCHLD writes a byte into

void forward(int sig) {
    if (WATCHED > 0) ::kill(WATCHED, sig);
}

void kill_watched(int) {
    if (WATCHED > 0) ::kill(WATCHED, SIGKILL);
}

// The child receives an interrupt from the terminal itself, as it shares
// the engine's process group; a handler, not SIG_IGN, so that it does not
// inherit an ignored SIGINT.
void ignore(int) {}

void note_child_end(int) {
    const int saved = errno;
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(CHILD_ENDED, &byte, 1);
    errno = saved;
}

void report(int fd, int error) {
    [[maybe_unused]] ssize_t n = ::write(fd, &error, sizeof error);
}

// Ends the watcher as the child ended.
[[noreturn]] void end_as(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        ::signal(sig, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, sig);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(::getpid(), sig);
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

[[noreturn]] void watch(ChildStart& start, int report_fd) {
    for (int fd = 3; fd < DESCRIPTOR_LIMIT; ++fd) {
        if (fd != LIFE.read_end && fd != report_fd && fd != start.out_fd && fd != start.err_fd) ::close(fd);
    }
    int ended[2];
    if (::pipe(ended) != 0) {
        report(report_fd, errno);
        ::_exit(127);
    }
    for (int fd : ended) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(ended[1], F_SETFL, O_NONBLOCK);
    CHILD_ENDED = ended[1];

    // Every signal is blocked still (start_child blocked them): the handlers
    // are in place before any can arrive.
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (sig != SIGKILL && sig != SIGSTOP && ::sigaction(sig, nullptr, &current) == 0 &&
            current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) {
            ::sigaction(sig, &action, nullptr);
        }
    }
    action.sa_handler = forward;
    ::sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = kill_watched;
    ::sigaction(SIGUSR2, &action, nullptr);
    action.sa_handler = ignore;
    ::sigaction(SIGINT, &action, nullptr);
    action.sa_handler = note_child_end;
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // The child is bound to the watcher: it checks that the watcher is
    // still its parent, as the engine's own child checks the engine.
    start.parent = ::getpid();
    start.report_fd = report_fd;
    const pid_t child = ::fork();
    if (child == 0) exec_child(start);
    if (child < 0) {
        report(report_fd, errno);
        ::_exit(127);
    }
    WATCHED = child;
    // The engine reads the report until its end: the child's copy closes
    // when it execs, or after the reason it could not.
    ::close(report_fd);
    ::close(start.out_fd);
    if (start.err_fd != start.out_fd) ::close(start.err_fd);

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int status = 0;
    while (true) {
        const pid_t got = ::waitpid(child, &status, WNOHANG);
        if (got == child) end_as(status);
        pollfd waits[2] = {{LIFE.read_end, POLLIN, 0}, {ended[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) continue;
        if (waits[0].revents != 0) {
            // The engine has gone, however it went.
            ::kill(child, SIGKILL);
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            end_as(status);
        }
        if (waits[1].revents != 0) {
            char bytes[16];
            while (::read(ended[0], bytes, sizeof bytes) > 0) {
            }
        }
    }
}

}  // namespace

bool bind_to_engine(pid_t parent) { return ::getppid() == parent; }

pid_t spawn_child(ChildStart& start) {
    if (LIFE.write_end < 0) {
        errno = EMFILE;
        return -1;
    }
    struct rlimit limit {};
    rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
    if (last == RLIM_INFINITY || last > (1 << 20)) last = 1 << 20;
    DESCRIPTOR_LIMIT = static_cast<int>(last);
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    const pid_t watcher = ::fork();
    if (watcher == 0) {
        ::close(fds[0]);
        watch(start, fds[1]);
    }
    const int fork_error = errno;
    ::close(fds[1]);
    if (watcher < 0) {
        ::close(fds[0]);
        errno = fork_error;
        return -1;
    }
    int error = 0;
    size_t got = 0;
    while (got < sizeof error) {
        const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&error) + got, sizeof error - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fds[0]);
    if (got == sizeof error) start.error = error != 0 ? error : EINVAL;
    return watcher;
}

void kill_child(ChildId child) { ::kill(static_cast<pid_t>(child), SIGUSR2); }

}  // namespace ravik
