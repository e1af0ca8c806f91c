// Everything that differs between operating systems, and nothing else: the
// code above this header never asks which system it runs on. posix.cpp
// implements it for every POSIX system, linux.cpp adds what only Linux has,
// windows.cpp implements it for Windows (docs/platforms.md says what each
// call does on each system).
//
// This is the bottom of the layering: it knows the system and the standard
// library, not the engine. Calls that can fail return 0 or the system's
// error number, which error_text() puts into words; none of them throws.
// The numbers are errno values wherever the system's error has one (on
// Windows too), so that the code above tells errors apart in one way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ravik {

namespace fs = std::filesystem;

// The system's words for an error number these calls return.
std::string error_text(int error);

// A file descriptor, closed when dropped (-1: none).
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() { close(); }
    void close();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// ---- Files

enum class FileOpen {
    read,
    // Reading, where opening must neither block (a FIFO) nor take a terminal.
    read_without_blocking,
    // Writing a file that must not exist yet.
    create_new,
    // Writing a file made empty, or new.
    replace,
};
int open_file(const fs::path& path, FileOpen how, int& fd);
struct FileFacts {
    bool regular = false;  // a regular file (links followed)
    long long size = 0;
    bool folder = false;   // a folder (links followed)
};
int look_at(const fs::path& path, FileFacts& facts);
int look_at(int fd, FileFacts& facts);
// Writes all of `size` bytes, interruptions retried.
int write_all(int fd, const char* data, size_t size);
// Puts what was written on the disk.
int sync_file(int fd);
int close_file(int fd);
// Moves `from` to `to` in one step, replacing a file of that name.
int move_path(const fs::path& from, const fs::path& to);
// The names of the entries of `folder`, without "." and "..", in no order.
int folder_names(const fs::path& folder, std::vector<std::string>& names);
// Removes `path` and, when it is a folder, everything in it; a link is
// removed, never followed. 0 once nothing of that name is left, also when
// nothing was there; else the first error, with whatever could go gone.
int delete_tree(const fs::path& path);
// Copies the regular file `from` to `to`, replacing a file of that name.
int copy_over(const fs::path& from, const fs::path& to);
// The bytes the user may still write on the volume of `folder`; -1 when
// the system does not say.
long long free_space(const fs::path& folder);
// Puts the folder's entries (a rename into it) on the disk; best effort.
void sync_folder(const fs::path& folder);
// The engine's own process id, for names of scratch files.
long long process_id();

// ---- Children

// A started child (its process id); 0 names none. Wide enough for any
// system's process id or handle, and lock-free as an atomic.
using ChildId = std::intptr_t;

// Starts `args` (args[0] the program's path) with standard input from the
// null device, standard output on `out_fd` and standard error on `err_fd`,
// in `folder` unless it is empty, with the default signal dispositions, and
// bound to the engine's life: it is killed when the engine ends, however the
// engine ends. Sets `child`, or returns the reason it could not start.
int start_child(const std::vector<std::string>& args, int out_fd, int err_fd, const fs::path& folder,
                ChildId& child);
// Asks the child to end. Async-signal-safe: cancel() calls it from a signal
// handler.
void terminate_child(ChildId child);
// Ends the child at once.
void kill_child(ChildId child);
// Waits up to `seconds` (negative: without limit) for the child to exit,
// leaving it unreaped, so that its id names nobody else until reap_child().
// True once it has exited, or when there is nothing left to wait for.
bool child_exited(ChildId child, double seconds);
// Reaps the exited child; true when it exited with status 0.
bool reap_child(ChildId child);

// A pipe whose ends are not inherited by children unless handed over.
int open_pipe(int& read_end, int& write_end);
// An anonymous scratch file in the scratch folder, gone when closed.
int open_scratch_file(int& fd);
// Reads up to `size` bytes into `buffer`, interruptions retried: sets `got`
// (0 at the end), or returns the error.
int read_some(int fd, char* buffer, size_t size, size_t& got);
// Reads at `offset` without moving the file position; <= 0 at the end or on
// failure.
long long read_at(int fd, char* buffer, size_t size, long long offset);
// The size of an open file, or -1.
long long file_size(int fd);

// ---- The cancel wake

// A wake-up that set_wake() sets for good, watched by the waits below. Made
// before main() runs, so that setting it creates nothing.
// Async-signal-safe.
void set_wake();
// False when the wake could not be made: waits then poll instead.
bool wake_ready();
// Waits until the wake is set or `seconds` have passed.
void wait_wake(double seconds);
struct Readiness {
    bool readable = false;      // data, or the writer has gone
    bool woken = false;         // the wake is set
    bool output_gone = false;   // the reader of standard output has gone away
};
// Waits until `fd` is readable, or (with `watch_wake`) the wake is set, or
// the reader of standard output goes away, or `milliseconds` pass
// (negative: no limit), or a signal interrupts the wait. Returns the error,
// if any.
int wait_readable(int fd, bool watch_wake, int milliseconds, Readiness& ready);

// ---- Console signals and standard output

// From now on, an interrupt or termination request from the console or the
// system calls `handler` (from a signal handler: it must be
// async-signal-safe), and a reader of standard output that goes away makes
// writes fail instead of ending the engine.
void route_console_signals(void (*handler)());
// Writes one line to standard output, whole or not at all, waiting while
// its reader is slow to take it, until the wake is set: from then on a
// `droppable` line is given up at once and any other waits at most 0.1 s,
// counted over all lines together. A line goes out in parts only where the
// system cannot promise it whole (a line longer than a pipe can be made to
// hold, a terminal or a socket whose reader stops half-way). The caller's
// description of standard output is never changed. False once the reader
// has gone away: nothing more is written.
bool write_standard_output(const std::string& line, bool droppable);
// True once the reader of standard output has gone away (standard output
// closed at the reading end); never for a regular file.
bool standard_output_gone();

// ---- Shared libraries

// The file name of version `version` of the shared library `name`
// ("whisper", 1: "libwhisper.so.1").
std::string library_file(const std::string& name, int version);
// The file name of the plug-in module `name`, which carries no version
// ("ggml-cpu-x64": "libggml-cpu-x64.so").
std::string module_file(const std::string& name);
// The system's name as the bundled runtimes spell it ("linux").
std::string system_name();
// Loads the library at `file` (a path, or a bare file name for the system's
// search), binding every symbol now; null with the loader's words in `error`
// (empty when it has none) when it cannot.
void* load_library(const std::string& file, std::string& error);
// The address of the library's function `name`; null, with `error` as above.
void* library_function(void* library, const char* name, std::string& error);
void unload_library(void* library);
// A function the bundled libraries take from the system that this system
// lacks: what is missing, and the oldest version of the system that has it.
struct SystemShortfall {
    std::string missing;
    std::string minimum;
};
// Asked before the speech cleanup library loads, whose loader would only
// name the missing system library.
std::optional<SystemShortfall> cleanup_shortfall();

// ---- SHA-256

// A SHA-256 digest of data given piece by piece: libcrypto's on Linux,
// loaded when the first digest starts, the system's (CNG) on Windows.
struct Sha256 {
    void* state = nullptr;
    Sha256() = default;
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
};
// Starts `digest`, or returns the error; where the library that computes
// it could not be loaded, `library_error` holds the loader's words (or the
// missing function's name) and the error is ENOENT.
int sha256_start(Sha256& digest, std::string& library_error);
int sha256_update(Sha256& digest, const char* data, size_t size);
// The 32 bytes of the digest of everything given; the digest is then spent.
int sha256_finish(Sha256& digest, unsigned char (&out)[32]);

// ---- Folders and the workspace lock

// Opens a folder; a link in its place is followed only when asked.
int open_folder(const fs::path& path, bool follow_link, int& fd);
// Takes the exclusive lock of the open folder without waiting: 0, EWOULDBLOCK
// while another process holds it, EINTR when interrupted, or the error of a
// file system without locks.
// The lock ends with the process, however it ends.
int lock_folder(int fd);
// True while `path` still names the folder open as `fd`.
bool same_folder(int fd, const fs::path& path);
// True when the open folder is ours and only we may use it.
bool private_folder(int fd);
// Makes a new private folder from `pattern`, whose last six characters are
// XXXXXX and are replaced in place with a random part.
int make_unique_folder(std::string& pattern);
// Makes the folder `path`; EEXIST when anything of that name exists.
int make_folder(const fs::path& path);
// The longest name, in bytes, that the file system of `folder` allows.
size_t name_max(const fs::path& folder);

// ---- Where things are

// The engine's executable, links resolved.
fs::path executable_file(std::error_code& ec);
// The program `name` on the system's search path, then in the usual
// install folders; empty when none is there.
std::string search_path(const std::string& name);
// The home folder of `user` (empty: of whoever runs the engine); empty when
// unknown.
fs::path home_folder(const std::string& user);
// The user's data folder for the engine, when RAVIK_DATA_DIR names none;
// empty when the home folder it lies in is unknown.
fs::path default_data_root();
// True where captions burned into the picture are drawn with the font that
// ships in the resource root's fonts/ folder rather than the system's fonts
// (Windows: FFmpeg's libass finds no system font there under Wine, and then
// draws nothing while reporting success). Linux uses fontconfig's fonts.
bool own_caption_font();
// What a program's file name ends in ("" on POSIX systems, ".exe" on Windows).
const char* executable_suffix();
// What ends a line in the text files the engine writes.
const char* line_separator();
// A path in the system's form from UTF-8 text, and back.
fs::path os_path(const std::string& text);
std::string utf8_path(const fs::path& path);

// ---- The process's arguments and environment

// The command-line arguments after the program's name, as UTF-8 (Windows
// hands them over as UTF-16; `argv` there holds the ANSI code page's form).
std::vector<std::string> program_arguments(int argc, char** argv);
// The environment variable `name` as UTF-8, or nothing when it is not set.
std::optional<std::string> environment_variable(const std::string& name);
// Sets the variable (nothing: removes it), for this process and the
// children it starts later.
void set_environment_variable(const std::string& name, const std::optional<std::string>& value);

// ---- Start-up

// Puts in the environment the settings that a runtime library reads only
// while it loads, which is before main, and starts this same program again
// in this process (the same process id, descriptors and arguments) when one
// was missing. Returns when there is nothing to do or the new start is
// impossible. Called first thing; a setting the caller made is kept.
void settle_runtime(char** argv);

// ---- Memory

// Gives the system back the memory the allocator holds freed, in every
// thread's pool: after a step that made many short-lived buffers on a
// thread that has ended, ahead of one that needs the memory.
void return_free_memory();

// ---- Telemetry

// Switches off the telemetry of every library the engine may load, for this
// process and the children it starts: called first thing, before any
// library initialises, and never undone.
void telemetry_off();

// ---- The offline guard

// From this call on, every internet socket and host-name lookup of the
// process, and of every child it starts later, is refused, and the
// descriptors the engine inherited no longer reach children. False when the
// guard could not be switched on.
bool seal_network();
bool network_sealed();

// From this call on, the process and every child it starts later can start
// no program but `programs` (empty entries are skipped), together with the
// files the system opens to run them (a script's interpreter, the dynamic
// loader). False where the system cannot hold such a rule: then nothing
// changes. Made from the thread that starts the children, which every later
// thread and child inherits it from.
bool allow_only(const std::vector<fs::path>& programs);

}  // namespace ravik
