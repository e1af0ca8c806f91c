// Loads the stand-in the way deepfilter.dll finds it (by name, from the
// system folder) and checks that ProcessPrng fills a buffer with bytes that
// differ between two calls.
#include <windows.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    HMODULE library = LoadLibraryExW(L"bcryptprimitives.dll", NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!library) {
        printf("not loaded: %lu\n", GetLastError());
        return 1;
    }
    BOOL(WINAPI * prng)(PBYTE, SIZE_T) = (BOOL(WINAPI*)(PBYTE, SIZE_T))(void*)GetProcAddress(library, "ProcessPrng");
    if (!prng) return 2;
    BYTE a[64] = {0}, b[64] = {0}, zero[64] = {0};
    if (!prng(a, sizeof a) || !prng(b, sizeof b)) return 3;
    if (memcmp(a, zero, sizeof a) == 0 || memcmp(a, b, sizeof a) == 0) return 4;
    printf("ok\n");
    return 0;
}
