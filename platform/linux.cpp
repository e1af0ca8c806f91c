// The platform layer's Linux half: what posix.cpp needs and POSIX does not
// give (pipe2, O_TMPFILE, /proc), the data root, SHA-256 through libcrypto,
// and the offline guard. The parent-death signal and standard output's own
// description are in linux_child.cpp and linux_output.cpp.
//
// The offline guard. Two layers: a seccomp filter makes the kernel refuse
// every way to the network to this process and to every child it starts
// later (filters are inherited across fork and exec and cannot be lifted),
// and the resolver entry points below, which this executable defines in
// front of the C library's, refuse host-name lookups before any file or
// socket is touched.
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <seccomp.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <linux/landlock.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/unix.h"

namespace ravik {
namespace {
std::atomic<bool> OFFLINE{false};

void seal_inherited() {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11: one descriptor at a time.
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return;
    const int own = ::dirfd(fds);
    while (const dirent* entry = ::readdir(fds)) {
        int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    ::closedir(fds);
}
}  // namespace

int open_pipe(int& read_end, int& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end = fds[0];
    write_end = fds[1];
    return 0;
}

int open_scratch_file(int& fd) {
    const char* dir = std::getenv("TMPDIR");
    std::string folder = dir && *dir ? dir : "/tmp";
    fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string pattern = folder + "/ravik-err-XXXXXX";
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(pattern.c_str());
    }
    return fd < 0 ? errno : 0;
}

std::string library_file(const std::string& name, int version) {
    return "lib" + name + ".so." + std::to_string(version);
}

std::string module_file(const std::string& name) { return "lib" + name + ".so"; }

std::string system_name() { return "linux"; }

std::string library_location(const std::string& file) { return file; }

// GNU OpenMP, which runs CTranslate2's oneDNN and ggml's CPU backend, has a
// thread that waits at the end of a parallel region spin 300,000 times
// before it sleeps: milliseconds of a processor at every wait. On a busy
// machine the spinning threads take the processors from the one still
// working, and a translation of 4 s alone took minutes. 1,000 spins, tens
// of microseconds, still bridge most gaps between a model's operations
// (20 sentences at load 26: 1.2 to 9.5 s, against 1.4 to 26 s with 10,000
// and 5.4 to 7.7 s with none). libgomp reads the setting only as it loads, before main, and
// the C library sets the environment back to the one it was given after an
// executable's earliest initialisers: the one way in is a new start.
void settle_runtime(char** argv) {
    if (std::getenv("GOMP_SPINCOUNT") != nullptr || std::getenv("OMP_WAIT_POLICY") != nullptr) return;
    if (::setenv("GOMP_SPINCOUNT", "1000", 1) != 0) return;
    ::execv("/proc/self/exe", argv);
    // Without /proc the engine runs on with the library's own setting.
}

void return_free_memory() { ::malloc_trim(0); }

// Linux draws captions with fontconfig's fonts.
bool own_caption_font() { return false; }

fs::path executable_file(std::error_code& ec) { return fs::canonical("/proc/self/exe", ec); }

fs::path default_data_root() {
    if (const char* local = std::getenv("LOCALAPPDATA"); local != nullptr) return fs::path(local) / "Ravik";
    fs::path home = home_folder("");
    if (home.empty()) return {};
    return home / ".local" / "share" / "Ravik";
}

namespace {
// OpenSSL's digest functions. libcrypto is large and only downloads digest
// anything, so it is loaded when the first digest starts, not by the loader
// before main() (libcurl brings it along anyway).
struct Crypto {
    std::string error;
    decltype(&EVP_MD_CTX_new) new_context = nullptr;
    decltype(&EVP_MD_CTX_free) free_context = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
    decltype(&EVP_DigestInit_ex) init = nullptr;
    decltype(&EVP_DigestUpdate) update = nullptr;
    decltype(&EVP_DigestFinal_ex) final = nullptr;
};

template <typename F>
bool bind(void* library, F& function, const char* name, std::string& error) {
    function = reinterpret_cast<F>(library_function(library, name, error));
    if (function == nullptr && error.empty()) error = std::string("no function ") + name;
    return function != nullptr;
}

const Crypto& crypto() {
    static const Crypto api = [] {
        Crypto found;
        const std::string file = library_file("crypto", 3);
        void* library = load_library(file, found.error);
        if (library == nullptr) {
            if (found.error.empty()) found.error = file + ": could not be opened";
            return found;
        }
        std::string& e = found.error;
        if (bind(library, found.new_context, "EVP_MD_CTX_new", e) && bind(library, found.free_context, "EVP_MD_CTX_free", e) &&
            bind(library, found.sha256, "EVP_sha256", e) && bind(library, found.init, "EVP_DigestInit_ex", e) &&
            bind(library, found.update, "EVP_DigestUpdate", e) && bind(library, found.final, "EVP_DigestFinal_ex", e)) {
            e.clear();
        }
        return found;
    }();
    return api;
}
}  // namespace

Sha256::~Sha256() {
    if (state != nullptr) crypto().free_context(static_cast<EVP_MD_CTX*>(state));
}

int sha256_start(Sha256& digest, std::string& library_error) {
    const Crypto& api = crypto();
    if (!api.error.empty()) {
        library_error = api.error;
        return ENOENT;
    }
    if (digest.state == nullptr) digest.state = api.new_context();
    if (digest.state == nullptr) return ENOMEM;
    return api.init(static_cast<EVP_MD_CTX*>(digest.state), api.sha256(), nullptr) == 1 ? 0 : EINVAL;
}

int sha256_update(Sha256& digest, const char* data, size_t size) {
    return crypto().update(static_cast<EVP_MD_CTX*>(digest.state), data, size) == 1 ? 0 : EINVAL;
}

int sha256_finish(Sha256& digest, unsigned char (&out)[32]) {
    unsigned char full[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (crypto().final(static_cast<EVP_MD_CTX*>(digest.state), full, &length) != 1 || length != 32) return EINVAL;
    std::memcpy(out, full, 32);
    return 0;
}

bool network_sealed() { return OFFLINE.load(); }

bool seal_network() {
    for (const char* name : {"HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE"}) setenv(name, "1", 1);
    OFFLINE.store(true);

    // Descriptors inherited from whoever started the engine (a socket among
    // them, perhaps) must not reach the children: they get only what the
    // child runner hands them.
    seal_inherited();

    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) return false;
    int rc = 0;
    auto rule = [&](uint32_t action, int call, std::initializer_list<scmp_arg_cmp> args = {}) {
        if (rc == 0) rc = seccomp_rule_add_array(filter, action, call, static_cast<unsigned>(args.size()), args.begin());
    };
    // All threads, the cancel-file monitor included, get the same filter.
    rc = seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1);
    // System calls of the other x86 ABIs (int 0x80 and its socketcall, x32)
    // would pass a filter written for the native numbers alone: refuse the
    // ABIs whole, with an error rather than death, as a kernel without them.
    if (rc == 0) rc = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS));
    // Only local sockets. The whole 64-bit register is compared, so no high
    // bits can turn a refused family into a passing one.
    const scmp_arg_cmp not_local = SCMP_A0_64(SCMP_CMP_NE, AF_UNIX);
    rule(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), {not_local});
    rule(SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socketpair), {not_local});
    // io_uring makes sockets and connects them without socket() or connect().
    for (int call : {SCMP_SYS(io_uring_setup), SCMP_SYS(io_uring_enter), SCMP_SYS(io_uring_register)}) {
        rule(SCMP_ACT_ERRNO(ENOSYS), call);
    }
    // A process outside the filter could lend its sockets or be steered
    // into using them.
    for (int call : {SCMP_SYS(ptrace), SCMP_SYS(process_vm_writev), SCMP_SYS(pidfd_getfd)}) {
        rule(SCMP_ACT_ERRNO(EPERM), call);
    }
    if (rc == 0) rc = seccomp_load(filter);
    seccomp_release(filter);
    return rc == 0;
}

namespace {

// The ELF program interpreter (the dynamic loader) named in the program
// headers of the file open as `fd`, or "".
template <typename Header, typename ProgramHeader>
std::string program_interpreter(int fd) {
    Header header{};
    if (::pread(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return "";
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        ProgramHeader entry{};
        const off_t at = static_cast<off_t>(header.e_phoff + i * sizeof entry);
        if (::pread(fd, &entry, sizeof entry, at) != static_cast<ssize_t>(sizeof entry)) return "";
        if (entry.p_type != PT_INTERP || entry.p_filesz == 0 || entry.p_filesz > PATH_MAX) continue;
        std::string path(entry.p_filesz, '\0');
        if (::pread(fd, path.data(), path.size(), static_cast<off_t>(entry.p_offset)) != static_cast<ssize_t>(path.size()))
            return "";
        return path.substr(0, path.find('\0'));
    }
    return "";
}

// The files execve opens with execute rights to start `program`: the file
// itself, the interpreter of a "#!" line, and the ELF program interpreter of
// each, as deep as the kernel follows them (four interpreters).
void files_to_start(const fs::path& program, std::vector<fs::path>& files, int depth = 0) {
    files.push_back(program);
    Fd file(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0 || depth == 4) return;
    char head[EI_NIDENT + 256] = {};
    const ssize_t got = ::pread(file.fd, head, sizeof head - 1, 0);
    if (got >= 2 && head[0] == '#' && head[1] == '!') {
        std::string line(head + 2, static_cast<size_t>(got - 2));
        line = line.substr(0, line.find('\n'));
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) return;
        const std::string interpreter = line.substr(start, line.find_first_of(" \t", start) - start);
        if (!interpreter.empty()) files_to_start(interpreter, files, depth + 1);
        return;
    }
    if (got < EI_NIDENT || std::memcmp(head, ELFMAG, SELFMAG) != 0) return;
    const std::string interpreter = head[EI_CLASS] == ELFCLASS64 ? program_interpreter<Elf64_Ehdr, Elf64_Phdr>(file.fd)
                                                                 : program_interpreter<Elf32_Ehdr, Elf32_Phdr>(file.fd);
    if (!interpreter.empty()) files_to_start(interpreter, files, depth + 1);
}

}  // namespace

bool allow_only(const std::vector<fs::path>& programs) {
    // Landlock (Linux 5.13 and later, where the kernel enables it). The rule
    // handles execution alone, so reading, writing and mapping libraries are
    // untouched; the kernel checks it where execve opens a file to run: the
    // program, a script's interpreter and the ELF program interpreter.
    //
    // Under any ruleset the kernel refuses to move or link a file into
    // another folder (EXDEV) unless the ruleset also handles that right
    // (LANDLOCK_ACCESS_FS_REFER) and grants it on both sides, which the first
    // version of Landlock cannot: publishing moves results between folders.
    // So the rule needs version 2 (Linux 5.19), and grants that right on the
    // whole file system.
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 2) return false;
    landlock_ruleset_attr handled{};
    handled.handled_access_fs = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_REFER;
    Fd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &handled, sizeof handled, 0)));
    if (ruleset.fd < 0) return false;
    auto allow = [&](const fs::path& path, unsigned long long access) {
        // Opened through links, so the rule holds for the file that runs.
        Fd file(::open(path.c_str(), O_PATH | O_CLOEXEC));
        if (file.fd < 0) return true;
        landlock_path_beneath_attr rule{};
        rule.allowed_access = access;
        rule.parent_fd = file.fd;
        return ::syscall(SYS_landlock_add_rule, ruleset.fd, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
    };
    if (!allow("/", LANDLOCK_ACCESS_FS_REFER)) return false;
    std::vector<fs::path> files;
    for (const fs::path& program : programs) {
        if (!program.empty()) files_to_start(program, files);
    }
    for (const fs::path& path : files) {
        if (!allow(path, LANDLOCK_ACCESS_FS_EXECUTE)) return false;
    }
    // The seccomp filter has already asked for no new privileges; a rule made
    // on its own must ask too.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::syscall(SYS_landlock_restrict_self, ruleset.fd, 0) == 0;
}

}  // namespace ravik

// Host-name lookups. The executable exports these, so every library loaded
// into the process resolves through them; while the guard is on they fail at
// once, otherwise they hand over to the C library.
namespace {
template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" {

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
    if (ravik::network_sealed()) {
        errno = EACCES;
        return EAI_SYSTEM;
    }
    static auto real = next<int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**)>("getaddrinfo");
    return real(node, service, hints, res);
}

struct hostent* gethostbyname(const char* name) {
    if (ravik::network_sealed()) {
        h_errno = NO_RECOVERY;
        return nullptr;
    }
    static auto real = next<struct hostent* (*)(const char*)>("gethostbyname");
    return real(name);
}

struct hostent* gethostbyname2(const char* name, int af) {
    if (ravik::network_sealed()) {
        h_errno = NO_RECOVERY;
        return nullptr;
    }
    static auto real = next<struct hostent* (*)(const char*, int)>("gethostbyname2");
    return real(name, af);
}

int gethostbyname_r(const char* name, struct hostent* ret, char* buf, size_t buflen,
                    struct hostent** result, int* h_errnop) {
    if (ravik::network_sealed()) {
        *result = nullptr;
        *h_errnop = NO_RECOVERY;
        return EACCES;
    }
    static auto real = next<int (*)(const char*, struct hostent*, char*, size_t, struct hostent**, int*)>("gethostbyname_r");
    return real(name, ret, buf, buflen, result, h_errnop);
}

int gethostbyname2_r(const char* name, int af, struct hostent* ret, char* buf, size_t buflen,
                     struct hostent** result, int* h_errnop) {
    if (ravik::network_sealed()) {
        *result = nullptr;
        *h_errnop = NO_RECOVERY;
        return EACCES;
    }
    static auto real = next<int (*)(const char*, int, struct hostent*, char*, size_t, struct hostent**, int*)>("gethostbyname2_r");
    return real(name, af, ret, buf, buflen, result, h_errnop);
}

}  // extern "C"
