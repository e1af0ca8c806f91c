// A stand-in for Windows' bcryptprimitives.dll in the Wine prefix that the
// Windows tests run in, never shipped: Wine 8 has no such DLL, and
// deepfilter.dll imports its ProcessPrng. On Windows 10 and later the
// system's own DLL serves. ProcessPrng fills the buffer from the system's
// random number generator, as BCryptGenRandom with the preferred provider.
#include <windows.h>
#include <bcrypt.h>

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
    while (size > 0) {
        const ULONG part = size > 0x40000000 ? 0x40000000 : (ULONG)size;
        if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, data, part, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return FALSE;
        data += part;
        size -= part;
    }
    return TRUE;
}
