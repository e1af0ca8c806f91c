// The offline guard. Two layers: a seccomp filter makes the kernel refuse
// IPv4 and IPv6 sockets to this process and to every child it starts later
// (filters are inherited across fork and exec), and the resolver entry points
// below, which this executable defines in front of the C library's, refuse
// host-name lookups before any file or socket is touched.
#include "engine/frame.h"

#include <cerrno>
#include <dlfcn.h>
#include <netdb.h>
#include <seccomp.h>
#include <stdlib.h>
#include <sys/socket.h>

namespace ravik {
namespace {
std::atomic<bool> OFFLINE{false};
}

bool offline_active() { return OFFLINE.load(); }

void guard_network() {
    if (OFFLINE.load()) throw Failure(OFFLINE_MESSAGE);
}

void offline() {
    for (const char* name : {"HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE", "HF_HUB_DISABLE_TELEMETRY"}) {
        setenv(name, "1", 1);
    }
    OFFLINE.store(true);

    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) throw Failure("Could not switch the offline guard on.");
    // All threads, the cancel-file monitor included, get the same filter.
    int rc = seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1);
    for (int family : {AF_INET, AF_INET6}) {
        if (rc == 0) {
            rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), SCMP_SYS(socket), 1,
                                  SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family)));
        }
    }
    if (rc == 0) rc = seccomp_load(filter);
    seccomp_release(filter);
    if (rc != 0) throw Failure("Could not switch the offline guard on.");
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
    if (ravik::offline_active()) {
        errno = EACCES;
        return EAI_SYSTEM;
    }
    static auto real = next<int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**)>("getaddrinfo");
    return real(node, service, hints, res);
}

struct hostent* gethostbyname(const char* name) {
    if (ravik::offline_active()) {
        h_errno = NO_RECOVERY;
        return nullptr;
    }
    static auto real = next<struct hostent* (*)(const char*)>("gethostbyname");
    return real(name);
}

struct hostent* gethostbyname2(const char* name, int af) {
    if (ravik::offline_active()) {
        h_errno = NO_RECOVERY;
        return nullptr;
    }
    static auto real = next<struct hostent* (*)(const char*, int)>("gethostbyname2");
    return real(name, af);
}

int gethostbyname_r(const char* name, struct hostent* ret, char* buf, size_t buflen,
                    struct hostent** result, int* h_errnop) {
    if (ravik::offline_active()) {
        *result = nullptr;
        *h_errnop = NO_RECOVERY;
        return EACCES;
    }
    static auto real = next<int (*)(const char*, struct hostent*, char*, size_t, struct hostent**, int*)>("gethostbyname_r");
    return real(name, ret, buf, buflen, result, h_errnop);
}

int gethostbyname2_r(const char* name, int af, struct hostent* ret, char* buf, size_t buflen,
                     struct hostent** result, int* h_errnop) {
    if (ravik::offline_active()) {
        *result = nullptr;
        *h_errnop = NO_RECOVERY;
        return EACCES;
    }
    static auto real = next<int (*)(const char*, int, struct hostent*, char*, size_t, struct hostent**, int*)>("gethostbyname2_r");
    return real(name, af, ret, buf, buflen, result, h_errnop);
}

}  // extern "C"
