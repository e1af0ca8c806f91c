// The part of the test support that differs between systems: starting the
// programs a test runs (the engine, FFmpeg, helpers of the host), waiting
// for them and ending them. posix/process.cpp implements it with
// posix_spawn, windows/process.cpp with CreateProcessW; under Wine, programs
// of the host (espeak-ng, Python) run through the host runner
// (host_runner.py), since a Windows process cannot wait for them there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A started program: its process id, or on Windows its handle.
using ProcessId = std::intptr_t;

// The environment of this process, by name.
std::map<std::string, std::string> current_environment();

// Starts `args` (args[0] a path, or a name looked up on the search path)
// with standard input from the null device, standard output on `out_fd`
// (-1: the null device), standard error into `errors` (nothing: this
// process's), the variables of `env` set over this process's, in `cwd` when
// given.
ProcessId start_program(const std::vector<std::string>& args, int out_fd, const std::optional<std::filesystem::path>& errors,
                        const std::map<std::string, std::string>& env, const std::optional<std::filesystem::path>& cwd);
// The null device, for `errors` to discard standard error.
extern const std::filesystem::path NULL_DEVICE;
// True when the program has ended; then it is waited for and `status` holds
// its exit status.
bool program_ended(ProcessId id, int& status);
// Waits for the program to end and returns its exit status (128 + the
// signal's number when a signal ended it).
int wait_program(ProcessId id);
// Ends the program at once and waits for it.
void kill_program(ProcessId id);

// Runs a program to its end with standard error discarded; returns its exit
// status and puts its standard output into `out`.
int run_captured(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, std::string& out);

// Runs a program of this system to its end with standard error discarded,
// its standard output read through a pipe into `out`; returns its exit
// status. The same on every system (tests/support/process.cpp).
int run_piped(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, std::string& out);

// The host name the tests' local HTTPS server is reached by: its address
// where the system's TLS takes a certificate for an address, "localhost"
// where it does not (Schannel).
extern const char* const LOCAL_SERVER_HOST;
// True where a download given no certificate authority file trusts only the
// system's authorities, so that the tests' own authority is refused. Under
// Wine, Schannel accepts an unknown self-signed certificate then; a foreign
// authority file given is refused everywhere.
extern const bool SYSTEM_TRUST_REFUSES_TEST_AUTHORITY;
// What libcurl's words for a certificate it does not trust begin with: its
// OpenSSL back end's, or Schannel's.
extern const char* const UNTRUSTED_CERTIFICATE_TEXT;

// Makes at `path` an entry that is no regular file and that would block a
// careless reader: a FIFO without a writer; on Windows, whose file system
// has no FIFO, a folder.
void make_fifo(const std::filesystem::path& path);
// Makes at `path` a link to a device that reads without end (/dev/zero); on
// Windows, which has no such device to link to, a folder.
void make_endless_link(const std::filesystem::path& path);

// Makes `link` a symbolic link to the file `target`; false where the system
// makes none: Wine's CreateSymbolicLinkW reports success and makes nothing,
// and Windows itself refuses one without developer mode.
bool make_file_link(const std::filesystem::path& target, const std::filesystem::path& link);
// Puts `file` at `to` as a file the engine may read and later remove as one
// of its own: a hard link where removing a link does not depend on the
// file's permissions (the fixtures are read-only), a writable copy where it
// does (Windows removes no read-only file, and a link shares the file's
// read-only attribute) or where the file cannot be linked.
void put_file(const std::filesystem::path& file, const std::filesystem::path& to);

// True when only the user who runs the tests may use `folder`: its mode is
// 0700; on Windows it is the user's, and its access list lets in the user
// and no one else but the system's own account.
bool only_the_user_may_use(const std::filesystem::path& folder);

// The system loader's words for the library file `name` when it is empty,
// and for a library that is not there.
std::string empty_library_text(const std::string& name);
std::string missing_library_text();

// The variable the engine takes the user's home folder from.
extern const char* const HOME_VARIABLE;
// The variable that adds folders to the search for shared libraries.
extern const char* const LIBRARY_PATH_VARIABLE;

// SHA-256 of `bytes` as 64 hexadecimal digits.
std::string sha256_hex(const std::string& bytes);

}  // namespace testing_support
