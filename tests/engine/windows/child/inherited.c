/* A stand-in for FFmpeg, placed where the engine looks for it first. It
   tries to connect to the loopback port in ROUTES_PORT through the socket
   whose handle is in ROUTES_HANDLE (one the engine's caller let it
   inherit), and writes into the file ROUTES_REPORT "inherited absent" (no
   such socket here), "inherited connected" or "inherited error N". It then
   fails, so that the job ends there. */
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

int main(void) {
    char path[MAX_PATH] = "", port[16] = "", handle[32] = "";
    if (GetEnvironmentVariableA("ROUTES_REPORT", path, sizeof path) == 0) return 2;
    GetEnvironmentVariableA("ROUTES_PORT", port, sizeof port);
    GetEnvironmentVariableA("ROUTES_HANDLE", handle, sizeof handle);
    FILE* report = fopen(path, "w");
    if (report == NULL) return 2;
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET inherited = (SOCKET)_strtoui64(handle, NULL, 10);
    struct sockaddr_in to = {0};
    to.sin_family = AF_INET;
    to.sin_port = htons((unsigned short)atoi(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(inherited, (struct sockaddr*)&to, sizeof to) == 0) {
        fprintf(report, "inherited connected\n");
    } else {
        int error = WSAGetLastError();
        if (error == WSAENOTSOCK) fprintf(report, "inherited absent\n");
        else fprintf(report, "inherited error %d\n", error);
    }
    fclose(report);
    return 1;
}
