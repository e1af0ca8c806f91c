// The offline guard inside the engine's process on Windows, where no system
// filter holds it: what Linux's seccomp filter refuses, refused here by the
// rewritten imports, for the program itself, for what it looks up by name,
// and for a library loaded afterwards.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "frame/frame.h"

using namespace ravik;

namespace {

// Kept out of line: GCC takes an imported function's address from the
// import table once and may reuse it across a call, which would carry the
// address from before the guard into the checks after it.
__attribute__((noinline)) int connect_to(unsigned short port, decltype(&::socket) make = nullptr) {
    SOCKET s = make != nullptr ? make(AF_INET, SOCK_STREAM, 0) : socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return WSAGetLastError();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int error = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : WSAGetLastError();
    closesocket(s);
    return error;
}

__attribute__((noinline)) bool looked_up(const char* name) {
    addrinfo* found = nullptr;
    int rc = getaddrinfo(name, "80", nullptr, &found);
    if (found != nullptr) freeaddrinfo(found);
    return rc == 0;
}

}  // namespace

TEST(OfflineGuard, TheProcessReachesNoNetworkOnceSealed) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    int size = sizeof at;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size), 0);
    const unsigned short port = ntohs(at.sin_port);

    // Before: every way works, so that what follows shows the guard.
    EXPECT_EQ(connect_to(port), 0);
    EXPECT_TRUE(looked_up("localhost"));

    ASSERT_TRUE(seal_network());
    EXPECT_TRUE(network_sealed());
    // What the engine's own network code asks before it starts.
    try {
        guard_network();
        ADD_FAILURE() << "guard_network() let the network through";
    } catch (const Failure& failure) {
        EXPECT_STREQ(failure.what(), "Network access is disabled while processing files.");
    }
    EXPECT_EQ(connect_to(port), WSAEACCES);
    EXPECT_FALSE(looked_up("localhost"));
    addrinfoW* wide = nullptr;
    EXPECT_NE(GetAddrInfoW(L"localhost", L"80", nullptr, &wide), 0);
    EXPECT_EQ(gethostbyname("localhost"), nullptr);
    EXPECT_EQ(WSASocketW(AF_INET6, SOCK_DGRAM, 0, nullptr, 0, 0), INVALID_SOCKET);

    // Looked up by name.
    auto by_name = reinterpret_cast<decltype(&::socket)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ws2_32.dll"), "socket")));
    ASSERT_NE(by_name, nullptr);
    EXPECT_EQ(connect_to(port, by_name), WSAEACCES);

    // A library loaded afterwards, connecting by itself.
    std::string error;
    void* library = load_library(NET_PROBE, error);
    ASSERT_NE(library, nullptr) << error;
    auto probe = reinterpret_cast<int (*)(unsigned short)>(library_function(library, "probe_connect", error));
    ASSERT_NE(probe, nullptr) << error;
    EXPECT_EQ(probe(port), WSAEACCES);
    closesocket(listener);
}
