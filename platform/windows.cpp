// The platform layer on Windows (x86-64, built with mingw-w64).
//
// Descriptors are the C runtime's (`_open_osfhandle` over the system's
// handles), so that the code above keeps one kind of `int` for an open file
// on every system. Error numbers are the C runtime's errno values where
// Windows' error has one (a missing file reads "No such file or directory"
// here as on Linux), and otherwise the Windows error code above
// WINDOWS_ERRORS, which error_text() puts into the system's own words.
#include "platform/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <malloc.h>
#include <winternl.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <psapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <map>
#include <mutex>
#include <string>
#include <optional>
#include <vector>

namespace ravik {
namespace {

constexpr int WINDOWS_ERRORS = 0x20000000;

int from_windows(DWORD code) {
    switch (code) {
        case ERROR_SUCCESS: return 0;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_NAME:
        case ERROR_MOD_NOT_FOUND: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_WRITE_PROTECT: return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_LOCK_VIOLATION: return EWOULDBLOCK;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_INVALID_HANDLE: return EBADF;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA:
        case ERROR_PIPE_NOT_CONNECTED: return EPIPE;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_BAD_EXE_FORMAT: return ENOEXEC;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_OPERATION_ABORTED: return EINTR;
        case ERROR_NOT_SAME_DEVICE: return EXDEV;
        default: return WINDOWS_ERRORS + static_cast<int>(code);
    }
}

int last_error() { return from_windows(GetLastError()); }

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The system's words for a Windows error code, without the line end it puts after them.
std::string windows_text(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : L"";
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    if (text.empty()) return "Windows error " + std::to_string(code);
    return narrow(text);
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// A path as the system's calls take it. From MAX_PATH less the 12
// characters that CreateDirectoryW keeps for the names inside, a path is
// given in the extended form (\\?\ or \\?\UNC\), which any length up to the
// system's 32767 passes; the system takes such a path as it stands, so it
// is made absolute and tidied first. Shorter paths go as they are.
std::wstring native(const fs::path& path) {
    const std::wstring& text = path.native();
    if (text.size() < MAX_PATH - 12 || text.starts_with(L"\\\\?\\") || text.starts_with(L"\\\\.\\")) return text;
    std::wstring full(text.size() + MAX_PATH, L'\0');
    DWORD n = GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n >= full.size()) {
        full.resize(n);
        n = GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (n == 0 || n >= full.size()) return text;
    full.resize(n);
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
    return text;
}

// Wraps `handle` in a descriptor, which then owns it.
int descriptor(HANDLE handle, int flags, int& fd) {
    fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
    if (fd >= 0) return 0;
    CloseHandle(handle);
    return EMFILE;
}

std::optional<std::wstring> variable(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(name, value.data(), n);
    value.resize(n);
    return value;
}

// The folders locked by lock_folder(), by the descriptor of the open folder:
// the handle that holds each lock, closed with the descriptor.
std::mutex LOCKS_MUTEX;
std::map<int, HANDLE>& locks() {
    static std::map<int, HANDLE> held;
    return held;
}

void release_lock(int fd) {
    std::lock_guard<std::mutex> hold(LOCKS_MUTEX);
    auto it = locks().find(fd);
    if (it == locks().end()) return;
    CloseHandle(it->second);
    locks().erase(it);
}

// Event lines leave as they are: LF alone, whatever writes to the C runtime's
// standard output. Set before main() runs.
struct BinaryOutput {
    BinaryOutput() {
        _setmode(_fileno(stdout), _O_BINARY);
        _setmode(_fileno(stderr), _O_BINARY);
    }
};
BinaryOutput BINARY_OUTPUT;

// The cancel wake: a manual-reset event, made before main() runs, so that
// set_wake() creates nothing.
HANDLE WAKE = CreateEventW(nullptr, TRUE, FALSE, nullptr);
std::atomic<bool> WOKEN{false};

std::atomic<bool> OFFLINE{false};

bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

FileFacts facts_of(HANDLE file) {
    FileFacts facts;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info)) {
        facts.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        facts.folder = !facts.regular;
        facts.size = static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    }
    return facts;
}

// The job every child is put in. Its one handle is the engine's and is never
// inherited, so the system ends the job, and every child in it, when the
// engine ends, however it ends.
HANDLE child_job(DWORD& error) {
    static HANDLE job = [] {
        HANDLE made = CreateJobObjectW(nullptr, nullptr);
        if (made == nullptr) return made;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(made);
            return HANDLE(nullptr);
        }
        return made;
    }();
    if (job == nullptr) error = ERROR_NOT_SUPPORTED;
    return job;
}

// One argument as the C runtime and CommandLineToArgvW read it back:
// in quotes, a quote preceded by a backslash, backslashes doubled where a
// quote follows them.
void quote_into(std::wstring& line, const std::wstring& arg) {
    line += L'"';
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += arg[i];
    }
    line += L'"';
}

// An inheritable copy of `handle`, for the list of what a child inherits.
HANDLE inheritable(HANDLE handle) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return copy;
}

// The handler route_console_signals() names, and whether an interruption
// came before it did.
std::atomic<void (*)()> CONSOLE_HANDLER{nullptr};
std::atomic<bool> INTERRUPTED{false};
std::atomic<bool> LISTENING{false};

BOOL WINAPI on_console(DWORD event) {
    void (*handler)() = nullptr;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            // Held until a handler is named, which is then called at once: the
            // system's own would end the process with status 0.
            INTERRUPTED.store(true);
            if ((handler = CONSOLE_HANDLER.load()) != nullptr) handler();
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            INTERRUPTED.store(true);
            // The process ends once this returns: give the job loop the few
            // seconds the system allows to clean up; its exit ends this
            // thread with the process. Before there is a job loop, nothing
            // needs cleaning, but the end must not read as success.
            if ((handler = CONSOLE_HANDLER.load()) == nullptr) TerminateProcess(GetCurrentProcess(), 1);
            handler();
            Sleep(4500);
            return TRUE;
        default: return FALSE;  // a log-off, which may be another user's
    }
}

// The console handler is in place before any of the program runs: from the
// executable's first TLS callback, which the loader calls before the entry
// point and before any thread it creates for a console event may run (such
// a thread waits for the loader's lock). Installed later, in main(), an
// interruption in the first tens of milliseconds met the system's default
// handler, which ends a process with status 0.
void NTAPI listen_early(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_PROCESS_ATTACH && !LISTENING.exchange(true)) SetConsoleCtrlHandler(on_console, TRUE);
}
__attribute__((section(".CRT$XLB"), used)) const PIMAGE_TLS_CALLBACK LISTEN_EARLY = listen_early;

std::string user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    std::string text;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        wchar_t* sid = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
            text = narrow(sid);
            LocalFree(sid);
        }
    }
    CloseHandle(token);
    return text;
}

struct Identity {
    DWORD volume = 0;
    unsigned long long index = 0;
};

bool identity_of(HANDLE handle, Identity& id) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return false;
    id.volume = info.dwVolumeSerialNumber;
    id.index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

HANDLE open_folder_handle(const fs::path& path, DWORD access, DWORD share, bool follow_link) {
    return CreateFileW(native(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (follow_link ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

std::string error_text(int error) {
    if (error >= WINDOWS_ERRORS) return windows_text(static_cast<DWORD>(error - WINDOWS_ERRORS));
    // The C runtime has no words of its own for the POSIX additions.
    if (error == EWOULDBLOCK) return "Resource temporarily unavailable";
    return std::strerror(error);
}

std::optional<std::string> environment_variable(const std::string& name) {
    auto value = variable(wide(name).c_str());
    if (!value) return std::nullopt;
    return narrow(*value);
}

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
    // Both the process's block, which children inherit, and the C
    // runtime's copy, which getenv() reads. The C runtime takes an empty
    // value for a removal, in its copy and in the block: the block is set
    // after it, so that a variable set empty is present and empty there.
    std::wstring key = wide(name);
    std::wstring text = value ? wide(*value) : L"";
    _wputenv_s(key.c_str(), text.c_str());
    SetEnvironmentVariableW(key.c_str(), value ? text.c_str() : nullptr);
}

std::vector<std::string> program_arguments(int, char**) {
    // The C runtime's argv is in the ANSI code page; the wide command line
    // holds every character.
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide_args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide_args == nullptr) return args;
    for (int i = 1; i < count; ++i) args.push_back(narrow(wide_args[i]));
    LocalFree(wide_args);
    return args;
}

void telemetry_off() {
    // ONNX Runtime reads its switch when its first environment is made; its
    // ETW provider stays off unless a trace session asks for it.
    for (const char* name : {"ORT_DISABLE_TELEMETRY", "HF_HUB_DISABLE_TELEMETRY"}) set_environment_variable(name, "1");
}

void Fd::close() {
    if (fd >= 0) {
        release_lock(fd);
        _close(fd);
    }
    fd = -1;
}

int open_file(const fs::path& path, FileOpen how, int& fd) {
    fd = -1;
    DWORD access = how == FileOpen::read || how == FileOpen::read_without_blocking ? GENERIC_READ : GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    if (how == FileOpen::create_new) disposition = CREATE_NEW;
    if (how == FileOpen::replace) disposition = CREATE_ALWAYS;
    HANDLE file = CreateFileW(native(path).c_str(), access, SHARE_ALL, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    return descriptor(file, access == GENERIC_READ ? _O_RDONLY : 0, fd);
}

int look_at(const fs::path& path, FileFacts& facts) {
    HANDLE file = CreateFileW(native(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return last_error();
    facts = facts_of(file);
    CloseHandle(file);
    return 0;
}

int look_at(int fd, FileFacts& facts) {
    HANDLE file = handle_of(fd);
    if (file == INVALID_HANDLE_VALUE) return EBADF;
    facts = facts_of(file);
    return 0;
}

int write_all(int fd, const char* data, size_t size) {
    HANDLE file = handle_of(fd);
    while (size > 0) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, data, chunk, &written, nullptr)) return last_error();
        data += written;
        size -= written;
    }
    return 0;
}

int sync_file(int fd) { return FlushFileBuffers(handle_of(fd)) ? 0 : last_error(); }

int close_file(int fd) {
    release_lock(fd);
    return _close(fd) == 0 ? 0 : errno;
}

int move_path(const fs::path& from, const fs::path& to) {
    // Write-through stands in for the folder flush NTFS does not have.
    return MoveFileExW(native(from).c_str(), native(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? 0
               : last_error();
}

// By the system's own calls: the C runtime's, which std::filesystem uses
// here, hold paths in MAX_PATH characters (and mingw-w64's folder listing
// then lists some other folder).
int folder_names(const fs::path& folder, std::vector<std::string>& names) {
    names.clear();
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW(native(folder / L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return last_error();
    DWORD code = ERROR_NO_MORE_FILES;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(narrow(name));
    } while (FindNextFileW(search, &found) || (code = GetLastError()) != ERROR_NO_MORE_FILES);
    FindClose(search);
    return code == ERROR_NO_MORE_FILES ? 0 : from_windows(code);
}

int delete_tree(const fs::path& path) {
    const std::wstring name = native(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? 0 : from_windows(code);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return DeleteFileW(name.c_str()) ? 0 : last_error();
    int first = 0;
    // A junction or a folder link goes by itself: what it leads to stays.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        std::vector<std::string> entries;
        first = folder_names(path, entries);
        for (const std::string& entry : entries) {
            const int error = delete_tree(path / os_path(entry));
            if (first == 0) first = error;
        }
    }
    if (!RemoveDirectoryW(name.c_str()) && first == 0) first = last_error();
    return first;
}

long long free_space(const fs::path& folder) {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(native(folder).c_str(), &available, nullptr, nullptr)) return -1;
    return static_cast<long long>(available.QuadPart);
}

int copy_over(const fs::path& from, const fs::path& to) {
    return CopyFileW(native(from).c_str(), native(to).c_str(), FALSE) ? 0 : last_error();
}

void sync_folder(const fs::path&) {}

long long process_id() { return static_cast<long long>(GetCurrentProcessId()); }

// The child inherits the three standard handles and nothing else, gets no
// console window, and is in the engine's job before it runs an instruction.
int start_child(const std::vector<std::string>& args, int out_fd, int err_fd, const fs::path& folder,
                ChildId& child) {
    if (args.empty()) return EINVAL;
    DWORD job_error = 0;
    HANDLE job = child_job(job_error);
    if (job == nullptr) return from_windows(job_error);

    const std::wstring program = wide(args[0]);
    // The program's own name is read up to the next quote, with no escapes.
    if (program.find(L'"') != std::wstring::npos) return EINVAL;
    std::wstring line = L"\"" + program + L"\"";
    for (size_t i = 1; i < args.size(); ++i) {
        line += L' ';
        quote_into(line, wide(args[i]));
    }
    if (line.size() >= 32767) return E2BIG;

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                     0, nullptr);
    HANDLE out = inheritable(handle_of(out_fd));
    HANDLE err = inheritable(handle_of(err_fd));
    auto close_all = [&] {
        for (HANDLE h : {null_device, out, err}) {
            if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
    };
    if (null_device == INVALID_HANDLE_VALUE || out == nullptr || err == nullptr) {
        int error = last_error();
        close_all();
        return error;
    }

    HANDLE inherited[3] = {null_device, out, err};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size) ||
        !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr)) {
        int error = last_error();
        close_all();
        return error;
    }
    STARTUPINFOEXW start{};
    start.StartupInfo.cb = sizeof start;
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    start.StartupInfo.hStdInput = null_device;
    start.StartupInfo.hStdOutput = out;
    start.StartupInfo.hStdError = err;
    start.lpAttributeList = list;
    PROCESS_INFORMATION process{};
    std::wstring where = folder.empty() ? L"" : folder.wstring();
    // A working folder must be shorter than MAX_PATH (the limit of a
    // program's current folder, which no long-path setting lifts for a
    // program that does not ask; Wine's own start of such a child corrupts
    // the engine's heap): a longer one is given in its short form, where the
    // volume keeps short names, and is refused where it does not.
    if (where.size() >= MAX_PATH - 2) {
        std::wstring brief(32768, L'\0');
        const DWORD n = GetShortPathNameW(native(folder).c_str(), brief.data(), static_cast<DWORD>(brief.size()));
        if (n == 0 || n >= brief.size()) return ENAMETOOLONG;
        brief.resize(n);
        if (brief.starts_with(L"\\\\?\\UNC\\")) {
            brief = L"\\\\" + brief.substr(8);
        } else if (brief.starts_with(L"\\\\?\\")) {
            brief = brief.substr(4);
        }
        if (brief.size() >= MAX_PATH - 2) return ENAMETOOLONG;
        where = brief;
    }
    // Wine now and then fails a start with ERROR_INTERNAL_ERROR when the new
    // process dies setting itself up, before any of the program has run (about
    // one start in a thousand with many programs at once): such a start is
    // tried again. Every other failure is the answer.
    BOOL made = FALSE;
    for (int attempt = 0; attempt < 3 && !made; ++attempt) {
        made = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                              CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                  EXTENDED_STARTUPINFO_PRESENT,
                              nullptr, folder.empty() ? nullptr : where.c_str(), &start.StartupInfo, &process);
        if (!made && GetLastError() != ERROR_INTERNAL_ERROR) break;
    }
    int error = made ? 0 : last_error();
    DeleteProcThreadAttributeList(list);
    close_all();
    if (!made) return error;
    if (!AssignProcessToJobObject(job, process.hProcess)) {
        error = last_error();
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return error;
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    child = reinterpret_cast<ChildId>(process.hProcess);
    return 0;
}

// Windows has no request to end that a console program like FFmpeg could
// act on without a console: the child is ended at once. The runner discards
// what a stopped child wrote anyway.
void terminate_child(ChildId child) { TerminateProcess(reinterpret_cast<HANDLE>(child), 1); }

void kill_child(ChildId child) { TerminateProcess(reinterpret_cast<HANDLE>(child), 1); }

bool child_exited(ChildId child, double seconds) {
    DWORD ms = seconds < 0 ? INFINITE : static_cast<DWORD>(seconds * 1000);
    return WaitForSingleObject(reinterpret_cast<HANDLE>(child), ms) != WAIT_TIMEOUT;
}

bool reap_child(ChildId child) {
    HANDLE process = reinterpret_cast<HANDLE>(child);
    WaitForSingleObject(process, INFINITE);
    // FFmpeg exits with a negative AVERROR, which Windows keeps as an
    // unsigned 32-bit status: anything but 0 is a failure.
    DWORD status = 1;
    bool known = GetExitCodeProcess(process, &status);
    CloseHandle(process);
    return known && status == 0;
}

int open_pipe(int& read_end, int& write_end) {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) return last_error();
    if (int error = descriptor(r, _O_RDONLY, read_end); error != 0) {
        CloseHandle(w);
        return error;
    }
    if (int error = descriptor(w, 0, write_end); error != 0) {
        _close(read_end);
        return error;
    }
    return 0;
}

int open_scratch_file(int& fd) {
    wchar_t folder[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH) return last_error();
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring path = std::wstring(folder) + L"ravik-err-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter++);
        // Gone when the last handle closes, the child's copy included.
        HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file != INVALID_HANDLE_VALUE) return descriptor(file, 0, fd);
        if (GetLastError() != ERROR_FILE_EXISTS) return last_error();
    }
    return EEXIST;
}

int read_some(int fd, char* buffer, size_t size, size_t& got) {
    DWORD n = 0;
    got = 0;
    if (!ReadFile(handle_of(fd), buffer, static_cast<DWORD>(std::min<size_t>(size, 1u << 30)), &n, nullptr)) {
        // The writer has gone: the end of the pipe.
        if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
        return last_error();
    }
    got = n;
    return 0;
}

// ReadFile at an offset moves the position of a synchronous handle (which
// a child writing to the same file shares): it is put back.
long long read_at(int fd, char* buffer, size_t size, long long offset) {
    HANDLE file = handle_of(fd);
    LARGE_INTEGER position{};
    const bool kept = SetFilePointerEx(file, LARGE_INTEGER{}, &position, FILE_CURRENT);
    struct Restore {
        HANDLE file;
        bool kept;
        LARGE_INTEGER position;
        ~Restore() {
            if (kept) SetFilePointerEx(file, position, nullptr, FILE_BEGIN);
        }
    } restore{file, kept, position};
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffULL);
    at.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
    DWORD n = 0;
    if (!ReadFile(file, buffer, static_cast<DWORD>(std::min<size_t>(size, 1u << 30)), &n, &at)) {
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return n;
}

long long file_size(int fd) {
    LARGE_INTEGER size{};
    return GetFileSizeEx(handle_of(fd), &size) ? size.QuadPart : -1;
}

void set_wake() {
    WOKEN.store(true);
    if (WAKE != nullptr) SetEvent(WAKE);
}

bool wake_ready() { return WAKE != nullptr; }

void wait_wake(double seconds) {
    DWORD ms = static_cast<DWORD>(seconds * 1000);
    if (WAKE == nullptr) {
        Sleep(ms);
    } else {
        WaitForSingleObject(WAKE, ms);
    }
}

// An anonymous pipe cannot be waited on: it is looked at every 10 ms, while
// the wait itself is on the wake, which ends it at once.
int wait_readable(int fd, bool watch_wake, int milliseconds, Readiness& ready) {
    ready = {};
    HANDLE file = handle_of(fd);
    const bool pipe = GetFileType(file) == FILE_TYPE_PIPE;
    ULONGLONG start = GetTickCount64();
    while (true) {
        if (!pipe) {
            ready.readable = true;
            return 0;
        }
        DWORD available = 0;
        if (!PeekNamedPipe(file, nullptr, 0, nullptr, &available, nullptr)) {
            DWORD code = GetLastError();
            if (code != ERROR_BROKEN_PIPE) return from_windows(code);
            ready.readable = true;  // the writer has gone
        } else if (available > 0) {
            ready.readable = true;
        }
        if (watch_wake && WOKEN.load()) ready.woken = true;
        ready.output_gone = standard_output_gone();
        if (ready.readable || ready.woken || ready.output_gone) return 0;
        DWORD step = 10;
        if (milliseconds >= 0) {
            ULONGLONG spent = GetTickCount64() - start;
            if (spent >= static_cast<ULONGLONG>(milliseconds)) return 0;
            step = static_cast<DWORD>(std::min<ULONGLONG>(step, milliseconds - spent));
        }
        if (watch_wake && WAKE != nullptr) {
            WaitForSingleObject(WAKE, step);
        } else {
            Sleep(step);
        }
    }
}

void route_console_signals(void (*handler)()) {
    CONSOLE_HANDLER.store(handler);
    // Where the loader did not call the TLS callback (a library built from
    // this file), the handler goes in now.
    if (!LISTENING.exchange(true)) SetConsoleCtrlHandler(on_console, TRUE);
    if (INTERRUPTED.load()) handler();
}

namespace {
// Set once a write to standard output found its reader gone.
std::atomic<bool> OUTPUT_GONE{false};

// How long, in all, a line may still wait for a reader that does not read
// once the wake is set: enough for one that reads to take the last lines,
// short enough that the exit never depends on it.
constexpr DWORD GRACE_MS = 100;
DWORD GRACE_LEFT = GRACE_MS;

// Every answer that says the other end of the pipe is closed. Wine gives
// ERROR_PIPE_NOT_CONNECTED where the reader was a host program's pipe.
bool reader_gone(DWORD code) {
    return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED;
}

constexpr ULONG PIPE_CLOSING = 4;  // FILE_PIPE_CLOSING_STATE: the other end is closed

// Whether the reader of `pipe` has gone, as the pipe's state tells it:
// closing, or a query refused because the pipe is no longer connected.
// Any other refusal says nothing (Wine answers STATUS_NOT_IMPLEMENTED for a
// pipe of the host, whose reader's leaving only a write finds out).
bool pipe_closed(HANDLE pipe) {
    IO_STATUS_BLOCK io{};
    FILE_PIPE_LOCAL_INFORMATION info{};
    const NTSTATUS status = NtQueryInformationFile(pipe, &io, &info, sizeof info, FilePipeLocalInformation);
    if (status >= 0) return info.NamedPipeState == PIPE_CLOSING;
    constexpr NTSTATUS DISCONNECTED = static_cast<NTSTATUS>(0xC00000B0L);  // STATUS_PIPE_DISCONNECTED
    constexpr NTSTATUS BROKEN = static_cast<NTSTATUS>(0xC000014BL);        // STATUS_PIPE_BROKEN
    constexpr NTSTATUS CLOSING = static_cast<NTSTATUS>(0xC00000B1L);       // STATUS_PIPE_CLOSING
    return status == DISCONNECTED || status == BROKEN || status == CLOSING;
}

// Writes `size` bytes, in as many WriteFile calls as it takes; false once
// the reader has gone or the write failed.
bool write_through(HANDLE out, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        DWORD written = 0;
        const DWORD piece = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
        if (!WriteFile(out, data + done, piece, &written, nullptr)) {
            if (reader_gone(GetLastError())) OUTPUT_GONE.store(true);
            return false;
        }
        done += written;
    }
    return true;
}

// A write into a pipe cannot be given up once it waits: an anonymous pipe
// cannot be made non-blocking without changing the caller's end too, and
// the room left in it is not reported everywhere (Wine reports none). So
// lines into a pipe are written by a thread of their own, one at a time,
// with one WriteFile each (the system keeps a line whole), while the caller
// waits for it or for the wake. A line given up may still reach a reader
// that reads again later; nothing after it is written.
struct PipeWriter {
    HANDLE out = nullptr;
    HANDLE start = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::string line;
    bool busy = false;
    bool written = false;

    static DWORD WINAPI loop(void* context) {
        auto& self = *static_cast<PipeWriter*>(context);
        while (WaitForSingleObject(self.start, INFINITE) == WAIT_OBJECT_0) {
            self.written = write_through(self.out, self.line.data(), self.line.size());
            SetEvent(self.done);
        }
        return 0;
    }
};

PipeWriter* pipe_writer() {
    static PipeWriter* writer = [] {
        auto* made = new PipeWriter;
        if (made->start == nullptr || made->done == nullptr) return static_cast<PipeWriter*>(nullptr);
        HANDLE thread = CreateThread(nullptr, 0, PipeWriter::loop, made, 0, nullptr);
        if (thread == nullptr) return static_cast<PipeWriter*>(nullptr);
        CloseHandle(thread);
        return made;
    }();
    return writer;
}

// Waits for the writer to finish its line: without limit until the wake is
// set, then not at all for a line that can be dropped and for others at
// most what is left of the grace. False when the line is given up.
bool finished(PipeWriter& writer, bool droppable) {
    while (true) {
        const bool woken = WOKEN.load();
        if (woken && (droppable || GRACE_LEFT == 0)) return false;
        const ULONGLONG begin = GetTickCount64();
        DWORD got;
        if (woken || WAKE == nullptr) {
            got = WaitForSingleObject(writer.done, woken ? GRACE_LEFT : 100);
        } else {
            HANDLE both[2] = {writer.done, WAKE};
            got = WaitForMultipleObjects(2, both, FALSE, INFINITE);
        }
        if (woken) {
            const ULONGLONG spent = std::max<ULONGLONG>(1, GetTickCount64() - begin);
            GRACE_LEFT -= static_cast<DWORD>(std::min<ULONGLONG>(GRACE_LEFT, spent));
        }
        if (got == WAIT_OBJECT_0) {
            writer.busy = false;
            return true;
        }
    }
}
}  // namespace

bool write_standard_output(const std::string& line, bool droppable) {
    if (OUTPUT_GONE.load()) return false;
    if (droppable && WOKEN.load()) return true;
    HANDLE out = handle_of(1);
    if (out == INVALID_HANDLE_VALUE || out == nullptr) return true;
    // A file or a console takes the line without waiting for anyone.
    PipeWriter* writer = GetFileType(out) == FILE_TYPE_PIPE ? pipe_writer() : nullptr;
    if (writer == nullptr) return write_through(out, line.data(), line.size()) || !OUTPUT_GONE.load();
    // A line given up earlier may still be on its way: this one waits for it.
    if (writer->busy && !finished(*writer, droppable)) return !OUTPUT_GONE.load();
    if (OUTPUT_GONE.load()) return false;
    writer->out = out;
    writer->line = line;
    writer->busy = true;
    SetEvent(writer->start);
    if (!finished(*writer, droppable)) return !OUTPUT_GONE.load();
    return writer->written || !OUTPUT_GONE.load();
}

bool standard_output_gone() {
    if (OUTPUT_GONE.load()) return true;
    HANDLE out = handle_of(1);
    if (out == INVALID_HANDLE_VALUE || out == nullptr || GetFileType(out) != FILE_TYPE_PIPE) return false;
    // Asked of the pipe, not found out by writing: a write of nothing reaches
    // the reader as a read of nothing, which reads as the end.
    if (pipe_closed(out)) OUTPUT_GONE.store(true);
    return OUTPUT_GONE.load();
}

namespace {
void patch_all_modules();
}  // namespace

std::string library_file(const std::string& name, int) {
    // The libraries carry no version in their DLL names; curl's keeps its "lib".
    return (name == "curl" ? "lib" + name : name) + ".dll";
}

std::string module_file(const std::string& name) { return name + ".dll"; }

std::string system_name() { return "win32"; }

namespace {

// The names of the libraries that the library file `image` imports, from
// its import table; empty when it has none or is no library.
std::vector<std::string> imported_libraries(const fs::path& image) {
    std::vector<std::string> names;
    int fd = -1;
    if (open_file(image, FileOpen::read, fd) != 0) return names;
    Fd file(fd);
    auto read = [&](long long offset, void* into, size_t size) {
        return offset >= 0 && read_at(fd, static_cast<char*>(into), size, offset) == static_cast<long long>(size);
    };
    IMAGE_DOS_HEADER dos{};
    IMAGE_NT_HEADERS64 nt{};
    if (!read(0, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || !read(dos.e_lfanew, &nt, sizeof nt) ||
        nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
        nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT) {
        return names;
    }
    std::vector<IMAGE_SECTION_HEADER> sections(nt.FileHeader.NumberOfSections);
    const long long first_section = dos.e_lfanew + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
    if (!sections.empty() && !read(first_section, sections.data(), sections.size() * sizeof(IMAGE_SECTION_HEADER))) return names;
    auto offset_of = [&](DWORD rva) -> long long {
        for (const IMAGE_SECTION_HEADER& section : sections) {
            DWORD extent = std::max(section.Misc.VirtualSize, section.SizeOfRawData);
            if (rva >= section.VirtualAddress && rva - section.VirtualAddress < extent)
                return static_cast<long long>(section.PointerToRawData) + (rva - section.VirtualAddress);
        }
        return -1;
    };
    const DWORD table = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
    long long at = table == 0 ? -1 : offset_of(table);
    for (IMAGE_IMPORT_DESCRIPTOR entry{}; names.size() < 1000 && read(at, &entry, sizeof entry) && entry.Name != 0;
         at += sizeof entry) {
        char name[MAX_PATH + 1] = {};
        const long long where = offset_of(entry.Name);
        if (where < 0 || read_at(fd, name, MAX_PATH, where) <= 0) break;
        names.emplace_back(name, strnlen(name, MAX_PATH));
    }
    return names;
}

// Where the loader's search for the bare library name `file` finds a file:
// the engine's folder, then the system's; empty when in neither.
fs::path located(const fs::path& file) {
    std::error_code ec;
    const fs::path engine = executable_file(ec);
    if (!ec && regular_file(engine.parent_path() / file)) return engine.parent_path() / file;
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n > 0 && n < MAX_PATH && regular_file(fs::path(system) / file)) return fs::path(system) / file;
    return {};
}

// The first library that `image` needs, directly or through the libraries
// it imports, that the loader cannot find where it looks for them: its
// folder, the engine's and the system's.
std::optional<std::string> missing_import(const fs::path& image, int depth) {
    if (depth > 4) return std::nullopt;
    for (const std::string& name : imported_libraries(image)) {
        // API sets are resolved by the loader itself, not found as files.
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.starts_with("api-ms-") || lower.starts_with("ext-ms-")) continue;
        const std::wstring file = wide(name);
        if (GetModuleHandleW(file.c_str()) != nullptr) continue;
        const fs::path beside = image.parent_path() / file;
        const fs::path found = regular_file(beside) ? beside : located(file);
        if (found.empty()) return name;
        if (auto deeper = missing_import(found, depth + 1)) return deeper;
    }
    return std::nullopt;
}

}  // namespace

void* load_library(const std::string& file, std::string& error) {
    fs::path path = os_path(file);
    // A library's own imports come from its folder, the engine's (the MSVC
    // runtime that deepfilter/_native/deepfilter.dll imports ships there) and
    // the system's, never from the working folder or PATH.
    DWORD flags = path.has_parent_path() ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                                               LOAD_LIBRARY_SEARCH_SYSTEM32
                                         : LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    std::wstring name = path.has_parent_path() ? fs::absolute(path).wstring() : path.wstring();
    HMODULE library = LoadLibraryExW(name.c_str(), nullptr, flags);
    if (library == nullptr) {
        // The loader names neither the file it found for a bare name nor
        // the library a found file lacks: both are told, as on Linux.
        const DWORD code = GetLastError();
        const fs::path found = path.has_parent_path() ? fs::path(name) : located(path);
        std::string named = found.empty() || path.has_parent_path() ? file : utf8_path(found);
        if (code == ERROR_MOD_NOT_FOUND && regular_file(found)) {
            if (auto missing = missing_import(found, 0)) named = *missing;
        }
        std::string text = windows_text(code);
        if (auto at = text.find("%1"); at != std::string::npos) text.replace(at, 2, utf8_path(path.filename()));
        error = named + ": " + text;
    }
    // What it brought in is held to the offline guard as well.
    if (library != nullptr && network_sealed()) patch_all_modules();
    return reinterpret_cast<void*>(library);
}

void* library_function(void* library, const char* name, std::string& error) {
    FARPROC found = GetProcAddress(reinterpret_cast<HMODULE>(library), name);
    if (found == nullptr) error = std::string(name) + ": " + windows_text(GetLastError());
    return reinterpret_cast<void*>(found);
}

void unload_library(void* library) { FreeLibrary(reinterpret_cast<HMODULE>(library)); }

// DeepFilterNet's library (Rust) imports ProcessPrng from
// bcryptprimitives.dll, which Windows has from Windows 8 and Wine 8 lacks.
// The engine's own minimum is Windows 10 (x64).
std::optional<SystemShortfall> cleanup_shortfall() {
    HMODULE primitives = LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const bool present = primitives != nullptr && GetProcAddress(primitives, "ProcessPrng") != nullptr;
    if (primitives != nullptr) FreeLibrary(primitives);
    if (present) return std::nullopt;
    return SystemShortfall{"ProcessPrng from bcryptprimitives.dll", "Windows 10 (x64)"};
}

namespace {
// NTSTATUS of the CNG calls: failures are negative.
int from_status(NTSTATUS status) { return status >= 0 ? 0 : EINVAL; }

BCRYPT_ALG_HANDLE sha256_provider(NTSTATUS& status) {
    static BCRYPT_ALG_HANDLE provider = nullptr;
    static NTSTATUS opened = BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    status = opened;
    return provider;
}
}  // namespace

Sha256::~Sha256() {
    if (state != nullptr) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(state));
}

int sha256_start(Sha256& digest, std::string& library_error) {
    NTSTATUS status = 0;
    BCRYPT_ALG_HANDLE provider = sha256_provider(status);
    if (status < 0) {
        library_error = "bcrypt.dll: no SHA-256 provider";
        return ENOENT;
    }
    if (digest.state != nullptr) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(digest.state));
    BCRYPT_HASH_HANDLE hash = nullptr;
    status = BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0);
    digest.state = status >= 0 ? hash : nullptr;
    return from_status(status);
}

int sha256_update(Sha256& digest, const char* data, size_t size) {
    auto bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data));
    while (size > 0) {
        const ULONG piece = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
        if (int error = from_status(BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(digest.state), bytes, piece, 0)))
            return error;
        bytes += piece;
        size -= piece;
    }
    return 0;
}

int sha256_finish(Sha256& digest, unsigned char (&out)[32]) {
    return from_status(BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(digest.state), out, 32, 0));
}

int open_folder(const fs::path& path, bool follow_link, int& fd) {
    fd = -1;
    // Attribute and security reads only, which no share mode refuses, so that
    // this handle never stands in the way of the lock or of removal.
    HANDLE folder = open_folder_handle(path, FILE_READ_ATTRIBUTES | READ_CONTROL, SHARE_ALL, follow_link);
    if (folder == INVALID_HANDLE_VALUE) return last_error();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder, &info)) {
        int error = last_error();
        CloseHandle(folder);
        return error;
    }
    if (!follow_link && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        CloseHandle(folder);
        return ELOOP;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(folder);
        return ENOTDIR;
    }
    return descriptor(folder, _O_RDONLY, fd);
}

// The lock is a second handle on the folder that asks to add files and lets
// no one else open it so: a second holder is refused by the share mode,
// while listing, adding and removing files and removing the folder itself
// stay open to all. No lock file is needed inside the folder (which would
// stand in the way of its removal), and the system drops the handle, and
// the lock, when the process ends, however it ends.
int lock_folder(int fd) {
    {
        std::lock_guard<std::mutex> hold(LOCKS_MUTEX);
        if (locks().count(fd) != 0) return 0;  // already locked through this descriptor
    }
    HANDLE folder = handle_of(fd);
    // The folder opened once more by its name, or, where the system cannot
    // name it (Wine names no folder whose path is MAX_PATH or more), through
    // the handle itself.
    std::wstring path(32768, L'\0');
    DWORD n = GetFinalPathNameByHandleW(folder, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    HANDLE lock = INVALID_HANDLE_VALUE;
    if (n > 0 && n < path.size()) {
        path.resize(n);
        lock = open_folder_handle(path, FILE_ADD_FILE, FILE_SHARE_READ | FILE_SHARE_DELETE, false);
    } else if (GetLastError() == ERROR_MORE_DATA) {
        lock = ReOpenFile(folder, FILE_ADD_FILE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    } else {
        return last_error();
    }
    if (lock == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        return code == ERROR_SHARING_VIOLATION ? EWOULDBLOCK : from_windows(code);
    }
    Identity held, locked;
    if (!identity_of(folder, held) || !identity_of(lock, locked) || held.volume != locked.volume ||
        held.index != locked.index) {
        CloseHandle(lock);
        return EWOULDBLOCK;  // the folder was replaced meanwhile
    }
    std::lock_guard<std::mutex> hold(LOCKS_MUTEX);
    locks().emplace(fd, lock);
    return 0;
}

bool same_folder(int fd, const fs::path& path) {
    HANDLE folder = handle_of(fd);
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(folder, FileStandardInfo, &standard, sizeof standard) || standard.DeletePending) {
        return false;
    }
    HANDLE named = open_folder_handle(path, FILE_READ_ATTRIBUTES, SHARE_ALL, false);
    if (named == INVALID_HANDLE_VALUE) return false;
    Identity a, b;
    bool same = identity_of(folder, a) && identity_of(named, b) && a.volume == b.volume && a.index == b.index;
    CloseHandle(named);
    return same;
}

// Ours when we own it and its access list lets no one else in but the
// system itself (which Wine lists, and which can take any file anyway).
bool private_folder(int fd) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle_of(fd), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    bool ours = false;
    PSID user = nullptr, system = nullptr;
    if (ConvertStringSidToSidW(wide(user_sid()).c_str(), &user) && ConvertStringSidToSidW(L"S-1-5-18", &system)) {
        ours = owner != nullptr && EqualSid(owner, user) && dacl != nullptr;
        for (DWORD i = 0; ours && i < dacl->AceCount; ++i) {
            ACE_HEADER* ace = nullptr;
            if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) {
                ours = false;
            } else if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
                PSID allowed = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
                ours = EqualSid(allowed, user) || EqualSid(allowed, system);
            }
        }
    }
    if (user != nullptr) LocalFree(user);
    if (system != nullptr) LocalFree(system);
    LocalFree(descriptor);
    return ours;
}

int make_unique_folder(std::string& pattern) {
    if (pattern.size() < 6 || pattern.compare(pattern.size() - 6, 6, "XXXXXX") != 0) return EINVAL;
    // Owned by the user (not by the Administrators group, the default owner
    // of what an administrator makes), full control for the user alone, and
    // nothing inherited from the parent.
    const std::wstring user = wide(user_sid());
    std::wstring sddl = L"O:" + user + L"D:P(A;OICI;FA;;;" + user + L")";
    PSECURITY_DESCRIPTOR owner_only = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &owner_only, nullptr)) {
        return last_error();
    }
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), owner_only, FALSE};
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        unsigned char random[6];
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            error = EIO;
            break;
        }
        for (size_t i = 0; i < 6; ++i) pattern[pattern.size() - 6 + i] = letters[random[i] % 62];
        error = CreateDirectoryW(native(os_path(pattern)).c_str(), &security) ? 0 : last_error();
    }
    LocalFree(owner_only);
    return error;
}

int make_folder(const fs::path& path) { return CreateDirectoryW(native(path).c_str(), nullptr) ? 0 : last_error(); }

size_t name_max(const fs::path&) { return 255; }

fs::path executable_file(std::error_code& ec) {
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
            return {};
        }
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    return fs::canonical(fs::path(path), ec);
}

std::string search_path(const std::string& name) {
    auto search = variable(L"PATH");
    if (!search) return "";
    std::wstring folders = *search;
    for (size_t begin = 0; begin <= folders.size();) {
        size_t end = folders.find(L';', begin);
        if (end == std::wstring::npos) end = folders.size();
        std::wstring folder = folders.substr(begin, end - begin);
        begin = end + 1;
        if (folder.empty()) continue;
        for (const std::string& file : {name, name + ".exe"}) {
            fs::path candidate = fs::path(folder) / os_path(file);
            if (regular_file(candidate)) return utf8_path(candidate);
        }
    }
    return "";
}

fs::path home_folder(const std::string& user) {
    if (!user.empty()) return {};  // no ~user on Windows
    auto profile = variable(L"USERPROFILE");
    if (!profile || profile->empty()) return {};
    return fs::path(*profile);
}

fs::path default_data_root() {
    // The same rule as on Linux: a LOCALAPPDATA that is present wins, even
    // empty (the relative folder Ravik), then the home folder's .local/share.
    // Windows always sets LOCALAPPDATA, to the user's own AppData\Local.
    if (auto local = variable(L"LOCALAPPDATA")) return fs::path(*local) / "Ravik";
    fs::path home = home_folder("");
    if (home.empty()) return {};
    return home / ".local" / "share" / "Ravik";
}

const char* line_separator() { return "\r\n"; }

const char* executable_suffix() { return ".exe"; }

bool own_caption_font() { return true; }

// GNU OpenMP comes with ggml's CPU backend (libgomp-1.dll), which the engine
// loads only as a transcription starts: setting its spin here is enough (the
// Linux half says why it is set).
void settle_runtime(char**) {
    if (!environment_variable("GOMP_SPINCOUNT") && !environment_variable("OMP_WAIT_POLICY"))
        set_environment_variable("GOMP_SPINCOUNT", "1000");
}

// The C runtime's heap (msvcrt's, over the process heap) gives back its free
// blocks.
void return_free_memory() {
    _heapmin();
    HeapCompact(GetProcessHeap(), 0);
}

fs::path os_path(const std::string& text) { return fs::path(wide(text)); }

std::string utf8_path(const fs::path& path) { return narrow(path.wstring()); }

bool network_sealed() { return OFFLINE.load(); }

// The offline guard inside the process. Every module's import table is
// rewritten so that its calls of Winsock's socket makers and resolvers come
// here and fail: only local (AF_UNIX) sockets are made, and no name is
// looked up. Connecting, sending to an address and ConnectEx all need an
// internet socket first. GetProcAddress is rewritten the same way, so that
// a library that looks Winsock's functions up by name gets these too. The
// tables are rewritten now for every loaded module, and again after every
// library load_library() loads (with everything it brought in). Children
// are not held by it: their network is refused by FFmpeg's protocol
// whitelist only.
namespace {

decltype(&::socket) REAL_SOCKET = nullptr;
decltype(&::WSASocketW) REAL_WSASOCKETW = nullptr;
decltype(&::WSASocketA) REAL_WSASOCKETA = nullptr;
FARPROC (WINAPI* REAL_GETPROCADDRESS)(HMODULE, LPCSTR) = nullptr;

SOCKET WSAAPI refused_socket(int family, int type, int protocol) {
    if (family == AF_UNIX && REAL_SOCKET != nullptr) return REAL_SOCKET(family, type, protocol);
    SetLastError(WSAEACCES);
    return INVALID_SOCKET;
}

SOCKET WSAAPI refused_wsasocketw(int family, int type, int protocol, LPWSAPROTOCOL_INFOW info, GROUP group, DWORD flags) {
    if (family == AF_UNIX && info == nullptr && REAL_WSASOCKETW != nullptr) {
        return REAL_WSASOCKETW(family, type, protocol, info, group, flags);
    }
    SetLastError(WSAEACCES);
    return INVALID_SOCKET;
}

SOCKET WSAAPI refused_wsasocketa(int family, int type, int protocol, LPWSAPROTOCOL_INFOA info, GROUP group, DWORD flags) {
    if (family == AF_UNIX && info == nullptr && REAL_WSASOCKETA != nullptr) {
        return REAL_WSASOCKETA(family, type, protocol, info, group, flags);
    }
    SetLastError(WSAEACCES);
    return INVALID_SOCKET;
}

INT WSAAPI refused_getaddrinfo(PCSTR, PCSTR, const ADDRINFOA*, PADDRINFOA* result) {
    if (result != nullptr) *result = nullptr;
    SetLastError(WSAEACCES);
    return EAI_FAIL;
}

INT WSAAPI refused_getaddrinfow(PCWSTR, PCWSTR, const ADDRINFOW*, PADDRINFOW* result) {
    if (result != nullptr) *result = nullptr;
    SetLastError(WSAEACCES);
    return EAI_FAIL;
}

INT WSAAPI refused_getaddrinfoexw(PCWSTR, PCWSTR, DWORD, LPGUID, const ADDRINFOEXW*, PADDRINFOEXW* result, timeval*,
                                  LPOVERLAPPED, LPLOOKUPSERVICE_COMPLETION_ROUTINE, LPHANDLE) {
    if (result != nullptr) *result = nullptr;
    SetLastError(WSAEACCES);
    return EAI_FAIL;
}

hostent* WSAAPI refused_gethostbyname(const char*) {
    SetLastError(WSAEACCES);
    return nullptr;
}

struct Replacement {
    const char* name;
    void* function;
    void* original = nullptr;  // Winsock's own, once it is loaded
};

Replacement WINSOCK[] = {
    {"socket", reinterpret_cast<void*>(&refused_socket)},
    {"WSASocketW", reinterpret_cast<void*>(&refused_wsasocketw)},
    {"WSASocketA", reinterpret_cast<void*>(&refused_wsasocketa)},
    {"getaddrinfo", reinterpret_cast<void*>(&refused_getaddrinfo)},
    {"GetAddrInfoW", reinterpret_cast<void*>(&refused_getaddrinfow)},
    {"GetAddrInfoExW", reinterpret_cast<void*>(&refused_getaddrinfoexw)},
    {"gethostbyname", reinterpret_cast<void*>(&refused_gethostbyname)},
};

FARPROC WINAPI guarded_getprocaddress(HMODULE module, LPCSTR name) {
    FARPROC found = REAL_GETPROCADDRESS(module, name);
    if (found == nullptr) return found;
    for (const Replacement& r : WINSOCK) {
        if (reinterpret_cast<void*>(found) == r.original) return reinterpret_cast<FARPROC>(r.function);
    }
    return found;
}

// GetProcAddress as kernel32 and kernelbase export it (imports through the
// API sets reach the latter).
void* LOOKUPS[2] = {nullptr, nullptr};

std::mutex PATCH_MUTEX;

void rewrite(void** slot, void* function) {
    DWORD was = 0;
    if (!VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &was)) return;
    *slot = function;
    VirtualProtect(slot, sizeof(void*), was, &was);
}

void patch_module(HMODULE module) {
    auto* base = reinterpret_cast<unsigned char*>(module);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return;
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return;
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return;
    for (auto* from = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); from->Name != 0; ++from) {
        // Compared by address, so that imports by ordinal are caught too.
        for (auto* slot = reinterpret_cast<void**>(base + from->FirstThunk); *slot != nullptr; ++slot) {
            for (const Replacement& r : WINSOCK) {
                if (r.original != nullptr && *slot == r.original) rewrite(slot, r.function);
            }
            for (void* lookup : LOOKUPS) {
                if (lookup != nullptr && *slot == lookup) rewrite(slot, reinterpret_cast<void*>(&guarded_getprocaddress));
            }
        }
    }
}

void patch_all_modules() {
    std::lock_guard<std::mutex> hold(PATCH_MUTEX);
    if (REAL_GETPROCADDRESS == nullptr) {
        HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
        REAL_GETPROCADDRESS = GetProcAddress;
        LOOKUPS[0] = reinterpret_cast<void*>(GetProcAddress(kernel32, "GetProcAddress"));
        if (HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll"); kernelbase != nullptr) {
            LOOKUPS[1] = reinterpret_cast<void*>(GetProcAddress(kernelbase, "GetProcAddress"));
        }
    }
    // Winsock comes in with the first library that imports it.
    if (HMODULE winsock = GetModuleHandleW(L"ws2_32.dll"); winsock != nullptr && WINSOCK[0].original == nullptr) {
        for (Replacement& r : WINSOCK) r.original = reinterpret_cast<void*>(REAL_GETPROCADDRESS(winsock, r.name));
        REAL_SOCKET = reinterpret_cast<decltype(REAL_SOCKET)>(WINSOCK[0].original);
        REAL_WSASOCKETW = reinterpret_cast<decltype(REAL_WSASOCKETW)>(WINSOCK[1].original);
        REAL_WSASOCKETA = reinterpret_cast<decltype(REAL_WSASOCKETA)>(WINSOCK[2].original);
    }
    std::vector<HMODULE> modules(256);
    DWORD needed = 0;
    while (K32EnumProcessModules(GetCurrentProcess(), modules.data(), static_cast<DWORD>(modules.size() * sizeof(HMODULE)),
                                 &needed) &&
           needed > modules.size() * sizeof(HMODULE)) {
        modules.resize(needed / sizeof(HMODULE));
    }
    modules.resize(std::min<size_t>(modules.size(), needed / sizeof(HMODULE)));
    for (HMODULE module : modules) patch_module(module);
}

}  // namespace

bool seal_network() {
    for (const char* name : {"HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE"}) set_environment_variable(name, "1");
    OFFLINE.store(true);
    patch_all_modules();
    return true;
}

// A process cannot confine the programs it and its children start on
// Windows without the administrator's application control (AppLocker,
// WDAC), so nothing changes here.
bool allow_only(const std::vector<fs::path>&) { return false; }

}  // namespace ravik
