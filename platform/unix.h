// What posix.cpp asks of the files for its own POSIX system, and the
// mechanisms that come in two forms: the system's own quick one and one made
// of POSIX calls alone, which runs on every POSIX system. A build takes one
// file of each pair:
//
//   binding a child to the engine   linux_child.cpp (parent-death signal)
//                                   posix_child.cpp (a watcher process)
//   standard output's description   linux_output.cpp (/proc, pipe sizes)
//                                   posix_output.cpp (the caller's own)
//
// Linux builds the engine with the linux_ files; macOS, which has neither
// a parent-death signal nor /proc, with the posix_ ones. The Linux build
// also makes a second platform library from the posix_ files, whose tests
// run the same promises through them.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>
#include <sys/types.h>

namespace ravik {

// What a new child needs between fork and exec, prepared beforehand.
struct ChildStart {
    char* const* argv;
    const char* folder;  // working folder, or null
    int out_fd;
    int err_fd;
    pid_t parent;   // the process the child must not outlive
    sigset_t mask;  // the signal mask to run the program with
    // Where a child that could not start writes its errno (-1: none; a
    // child made with vfork writes `error` instead).
    int report_fd = -1;
    // Written by a vfork child, which shares our memory until it execs.
    volatile int error = 0;
};

// posix.cpp: runs `start` in the new child: default signal dispositions, the
// binding to `start.parent`, the standard descriptors, the folder, exec.
// Async-signal-safe calls only; never returns.
[[noreturn]] void exec_child(ChildStart& start);

// In a new child before exec, so async-signal-safe only: has the child
// killed when `parent` ends. False when that cannot be promised (`parent`
// has already gone).
bool bind_to_engine(pid_t parent);

// Makes the process that runs `start`, bound to the engine's life, with
// every signal blocked by the caller: its id, or -1 with errno set; a
// program that could not be started sets `start.error`, and the caller
// reaps the process that returned.
pid_t spawn_child(ChildStart& start);

// What dlopen is given for the library `file` (a path, or a bare file name
// for the system's search): on Linux the name itself; on macOS, where a bare
// name is looked for in the working folder too, an absolute path or one
// relative to the engine's folder.
std::string library_location(const std::string& file);

// Marks every descriptor from `first` on close-on-exec, one at a time up to
// the descriptor limit, for systems without close_range.
void close_on_exec_from(int first);

// A file description of our own, non-blocking, for the pipe, terminal or
// device that standard output is, so that writes cannot block without the
// caller's description changing: the descriptor, or -1 with errno set
// (ENXIO: a pipe that nobody reads any more).
int open_own_standard_output();
// Grows the pipe open as `fd` to hold `length` bytes where the system lets
// it; returns what it holds now, or 0 when unknown.
size_t grow_pipe(int fd, size_t length);
// The bytes waiting in the pipe open as `fd`, or -1 when unknown.
long long pipe_queued(int fd);

}  // namespace ravik
