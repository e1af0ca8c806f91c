// The platform layer's macOS half: what posix.cpp needs and POSIX does not
// give (the executable's path, pipes and scratch files without Linux's
// flags), the data root, library locations, SHA-256 through CommonCrypto,
// and the offline guard through the kernel's sandbox. The macOS build takes
// the POSIX form of the mechanisms that come in two (platform/unix.h): a
// watcher for each child, since macOS has no parent-death signal, and the
// caller's own description of standard output, since it has no /proc.
//
// CommonCrypto, sandbox_init and _NSGetExecutablePath are all in libSystem;
// they are declared here rather than taken from the SDK's headers, which the
// cross build does not have (deps/macos/).
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc/malloc.h>
#include <new>
#include <stdlib.h>
#include <unistd.h>

#include "platform/unix.h"

extern "C" {
// <mach-o/dyld.h>
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

// <CommonCrypto/CommonDigest.h>
struct CC_SHA256state_st {
    uint32_t count[2];
    uint32_t hash[8];
    uint32_t wbuf[16];
};
int CC_SHA256_Init(CC_SHA256state_st* c);
int CC_SHA256_Update(CC_SHA256state_st* c, const void* data, uint32_t len);
int CC_SHA256_Final(unsigned char* md, CC_SHA256state_st* c);

// <sandbox.h>: deprecated in the SDK, still honoured by the kernel.
int sandbox_init(const char* profile, uint64_t flags, char** errorbuf);
void sandbox_free_error(char* errorbuf);
}

namespace ravik {
namespace {
std::atomic<bool> OFFLINE{false};

// The sandbox profile of the offline guard: everything allowed but the
// network. Local (Unix-domain) sockets stay allowed, as on Linux, except
// the one of mDNSResponder, through which every host-name lookup of the
// system's resolver goes: libraries bind to libSystem's resolver directly
// (two-level namespace), so no definition of our own could stand in front
// of it. The profile holds for the engine and every child it starts later,
// and cannot be lifted.
constexpr const char* OFFLINE_PROFILE =
    "(version 1)\n"
    "(allow default)\n"
    "(deny network*)\n"
    "(allow network* (local unix-socket))\n"
    "(allow network* (remote unix-socket))\n"
    "(deny network-outbound (remote unix-socket (path-literal \"/private/var/run/mDNSResponder\")))\n"
    "(deny network-outbound (remote unix-socket (path-literal \"/var/run/mDNSResponder\")))\n";

int close_on_exec(int fd) {
    if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    return 0;
}
}  // namespace

int open_pipe(int& read_end, int& write_end) {
    // No pipe2: the ends are marked one by one. Only the main thread starts
    // children, so no exec can come between.
    int fds[2];
    if (::pipe(fds) != 0) return errno;
    for (int fd : fds) {
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            const int error = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            return error;
        }
    }
    read_end = fds[0];
    write_end = fds[1];
    return 0;
}

int open_scratch_file(int& fd) {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/ravik-err-XXXXXX";
    fd = ::mkstemp(pattern.data());
    if (fd < 0) return errno;
    ::unlink(pattern.c_str());
    const int error = close_on_exec(fd);
    if (error != 0) fd = -1;
    return error;
}

std::string library_file(const std::string& name, int version) {
    return "lib" + name + "." + std::to_string(version) + ".dylib";
}

// ggml's loader looks for "lib<name>.so" on every system but Windows.
std::string module_file(const std::string& name) { return "lib" + name + ".so"; }

std::string system_name() { return "darwin"; }

std::string library_location(const std::string& file) {
    if (file.find('/') != std::string::npos) return file;
    // dyld looks for a bare name in the working folder too: a library is
    // taken from the system's own folder or from the engine's (@rpath, whose
    // one entry is the executable's folder), never from wherever the engine
    // was started. libcurl is the system's.
    if (file == "libcurl.4.dylib") return "/usr/lib/" + file;
    return "@rpath/" + file;
}

// Nothing on macOS reads its settings before main: its speech libraries
// run on their own threads, without OpenMP.
void settle_runtime(char**) {}

void return_free_memory() { ::malloc_zone_pressure_relief(nullptr, 0); }

// The engine's FFmpeg has no system font provider on macOS (CoreText is a
// framework its cross build cannot link): libass gets the font in fonts/.
bool own_caption_font() { return true; }

fs::path executable_file(std::error_code& ec) {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) {
        ec = std::make_error_code(std::errc::filename_too_long);
        return {};
    }
    path.resize(std::strlen(path.c_str()));
    return fs::canonical(path, ec);
}

fs::path default_data_root() {
    fs::path home = home_folder("");
    if (home.empty()) return {};
    return home / "Library" / "Application Support" / "Ravik";
}

Sha256::~Sha256() { delete static_cast<CC_SHA256state_st*>(state); }

int sha256_start(Sha256& digest, std::string&) {
    if (digest.state == nullptr) digest.state = new (std::nothrow) CC_SHA256state_st{};
    if (digest.state == nullptr) return ENOMEM;
    return CC_SHA256_Init(static_cast<CC_SHA256state_st*>(digest.state)) == 1 ? 0 : EINVAL;
}

int sha256_update(Sha256& digest, const char* data, size_t size) {
    auto* state = static_cast<CC_SHA256state_st*>(digest.state);
    // CommonCrypto takes 32-bit lengths.
    while (size > 0) {
        const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
        if (CC_SHA256_Update(state, data, piece) != 1) return EINVAL;
        data += piece;
        size -= piece;
    }
    return 0;
}

int sha256_finish(Sha256& digest, unsigned char (&out)[32]) {
    return CC_SHA256_Final(out, static_cast<CC_SHA256state_st*>(digest.state)) == 1 ? 0 : EINVAL;
}

bool network_sealed() { return OFFLINE.load(); }

bool seal_network() {
    for (const char* name : {"HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE"}) setenv(name, "1", 1);
    OFFLINE.store(true);
    // Descriptors inherited from whoever started the engine (a socket among
    // them, perhaps) must not reach the children. No close_range here.
    close_on_exec_from(3);
    char* error = nullptr;
    if (sandbox_init(OFFLINE_PROFILE, 0, &error) != 0) {
        if (error != nullptr) sandbox_free_error(error);
        return false;
    }
    return true;
}

// The sandbox could refuse to start programs other than these, but a
// process takes one profile only, and the offline guard's comes first.
bool allow_only(const std::vector<fs::path>&) { return false; }

}  // namespace ravik
