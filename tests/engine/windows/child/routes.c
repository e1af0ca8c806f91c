/* A stand-in for the speech cleanup library that a denoise job loads into
   the engine's own process: when the job creates its state, it tries every
   way to the network that a library has, against the listener on the
   loopback port in ROUTES_PORT, and writes one line a route into the file
   ROUTES_REPORT ("inet refused", "lookup found", ...). It then declines to
   create the state, so that the job ends there. */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

typedef SOCKET(WSAAPI* SocketMaker)(int, int, int);

static unsigned short port_to_try(void) {
    char text[16] = "";
    GetEnvironmentVariableA("ROUTES_PORT", text, sizeof text);
    return (unsigned short)atoi(text);
}

/* "refused" when the socket cannot be made for want of leave, "connected"
   when it reached the listener, else what Winsock said. */
static void try_connect(FILE* report, const char* name, SOCKET s, int family) {
    if (s == INVALID_SOCKET) {
        int error = WSAGetLastError();
        if (error == WSAEACCES) fprintf(report, "%s refused\n", name);
        else fprintf(report, "%s error %d\n", name, error);
        return;
    }
    int rc;
    if (family == AF_INET6) {
        struct sockaddr_in6 to = {0};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(port_to_try());
        to.sin6_addr = in6addr_loopback;
        rc = connect(s, (struct sockaddr*)&to, sizeof to);
    } else {
        struct sockaddr_in to = {0};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_to_try());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = connect(s, (struct sockaddr*)&to, sizeof to);
    }
    if (rc == 0) fprintf(report, "%s connected\n", name);
    else fprintf(report, "%s unreached %d\n", name, WSAGetLastError());
    closesocket(s);
}

static void try_variable(FILE* report, const char* name) {
    char value[16] = "";
    DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    fprintf(report, "%s %s\n", name, n > 0 && n < sizeof value ? value : "unset");
}

__declspec(dllexport) void* df_create(const char* model_path, float atten_limit_db, const char* log_level) {
    (void)model_path;
    (void)atten_limit_db;
    (void)log_level;
    char path[MAX_PATH] = "";
    if (GetEnvironmentVariableA("ROUTES_REPORT", path, sizeof path) == 0) return NULL;
    FILE* report = fopen(path, "w");
    if (report == NULL) return NULL;
    WSADATA data;
    fprintf(report, "startup %d\n", WSAStartup(MAKEWORD(2, 2), &data));

    try_connect(report, "inet", socket(AF_INET, SOCK_STREAM, IPPROTO_TCP), AF_INET);
    try_connect(report, "inet6", WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, NULL, 0, 0), AF_INET6);
    try_connect(report, "datagram", socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), AF_INET);
    SocketMaker by_name = (SocketMaker)(void*)GetProcAddress(GetModuleHandleA("ws2_32.dll"), "socket");
    try_connect(report, "by_name", by_name != NULL ? by_name(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET, AF_INET);

    struct addrinfo* found = NULL;
    int rc = getaddrinfo("localhost", "80", NULL, &found);
    fprintf(report, "lookup %s\n", rc == 0 ? "found" : "refused");
    if (found != NULL) freeaddrinfo(found);
    ADDRINFOW* wide = NULL;
    rc = GetAddrInfoW(L"localhost", L"80", NULL, &wide);
    fprintf(report, "lookup_wide %s\n", rc == 0 ? "found" : "refused");
    if (wide != NULL) FreeAddrInfoW(wide);
    fprintf(report, "host_by_name %s\n", gethostbyname("localhost") != NULL ? "found" : "refused");

    try_variable(report, "HF_HUB_OFFLINE");
    try_variable(report, "TRANSFORMERS_OFFLINE");
    try_variable(report, "HF_HUB_DISABLE_TELEMETRY");
    try_variable(report, "ORT_DISABLE_TELEMETRY");
    fclose(report);
    return NULL;
}

__declspec(dllexport) size_t df_get_frame_length(void* state) {
    (void)state;
    return 0;
}

__declspec(dllexport) float df_process_frame(void* state, float* input, float* output) {
    (void)state;
    (void)input;
    (void)output;
    return 0.0f;
}

__declspec(dllexport) void df_free(void* state) { (void)state; }
