/*
 * Lists the direct children of a started program from a snapshot of the process table, and waits
 * for or ends single processes by their system ids. The parent is given as an open process handle,
 * the children as plain ids that each call opens and closes again.
 */
#include "support/windows/processes.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <tlhelp32.h>

#include "platform/platform.h"

namespace testing_support {

std::vector<ChildProcess> children_of_program(ProcessId parent) {
    std::vector<ChildProcess> found;
    // The handle must still be open, so call this before wait_program, which closes it.
    const DWORD parent_id = GetProcessId(reinterpret_cast<HANDLE>(parent));
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == parent_id && entry.th32ProcessID != parent_id) {
            found.push_back({entry.th32ProcessID, ravik::utf8_path(std::filesystem::path(entry.szExeFile))});
        }
    }
    CloseHandle(snapshot);
    return found;
}

bool process_ended_within(unsigned long id, double seconds) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    if (process == nullptr) return true;
    DWORD waited = WaitForSingleObject(process, static_cast<DWORD>(seconds * 1000));
    CloseHandle(process);
    return waited == WAIT_OBJECT_0;
}

void end_process(unsigned long id) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (process == nullptr) return;
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
}

}  // namespace testing_support
