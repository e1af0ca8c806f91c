// Programs started by the tests on Windows: CreateProcessW with a quoted
// command line, waited for on their handles.
//
// FFmpeg is the Windows build the engine ships (RAVIK_TEST_TOOLS), found by
// its bare name as on Linux. Under Wine a Windows process can start a
// program of the host, but neither waits for it nor learns its exit status:
// such programs (espeak-ng, Python, the pack tools) are handed to the host
// runner (host_runner.py, started by ctest beside the tests), which runs
// them on the host and reports back through files in its spool folder.
// Their ids are negative: the runner's job numbers.
#include "support/process.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <io.h>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

const fs::path TOOLS = ravik::os_path(RAVIK_TEST_TOOLS);
// The files exchanged here share a job's name, "<process id>-<job number>": .job asks for a run,
// .kill for its end, .status brings the exit status and .out the captured output. A file named
// "ready" must exist before a job is handed over.
const fs::path SPOOL = ravik::os_path(RAVIK_TEST_HOST_SPOOL);

std::wstring wide(const std::string& text) { return ravik::os_path(text).wstring(); }
std::string narrow(const std::wstring& text) { return ravik::utf8_path(fs::path(text)); }

// One argument as CommandLineToArgvW and the C runtime read it back.
void quote_into(std::wstring& line, const std::wstring& arg) {
    // The argument is quoted even when it holds no space, so an empty one still arrives, as "".
    line += L'"';
    // The loop has no end condition of its own: it must come round once more at the end of `arg`
    // to deal with backslashes that stand last.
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
        // Backslashes count as escapes only before a quote. One backslash and a quote become 1 * 2
        // + 1 = 3 backslashes and the quote; the one in a\b stays single.
        line.append(arg[i] == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        line += arg[i];
    }
    line += L'"';
}

// A program of the Windows build: a path to an .exe, or FFmpeg's tools by
// their bare names. Anything else is the host's.
std::optional<fs::path> windows_program(const std::string& name) {
    if (name == "ffmpeg" || name == "ffprobe") return TOOLS / (name + ".exe");
    fs::path path = ravik::os_path(name);
    std::wstring ext = path.extension().wstring();
    // Lower case makes "TOOL.EXE" count as a Windows program too.
    for (auto& c : ext) c = static_cast<wchar_t>(towlower(c));
    if (ext == L".exe") return path;
    return std::nullopt;
}

// The host's path of a Windows path (Wine's drive mapping), also after the
// "=" of an option ("--input=C:\\..."); other text as it is.
std::string host_text(const std::string& text) {
    // Wants a letter, a colon and a separator from `at` on, so "C:" and "C:name" are not absolute.
    // The size check comes first and covers all three characters.
    auto absolute_at = [&](size_t at) {
        return text.size() > at + 2 && std::isalpha(static_cast<unsigned char>(text[at])) && text[at + 1] == ':' &&
               (text[at + 2] == '\\' || text[at + 2] == '/');
    };
    if (!absolute_at(0)) {
        // "--input=C:\a" keeps "--input=" and has the rest converted. The inner call starts at an
        // absolute path, so it recurses no further. Text such as "x=C:\a", without a leading dash,
        // is returned unchanged.
        size_t eq = text.find('=');
        if (eq != std::string::npos && text.starts_with("-") && absolute_at(eq + 1))
            return text.substr(0, eq + 1) + host_text(text.substr(eq + 1));
        return text;
    }
    using ToUnix = char*(__cdecl*)(const wchar_t*);
    // Looked up once and kept. Only Wine's kernel32 exports this function, so on Windows itself
    // the pointer is null and the call below is replaced by an error.
    static auto to_unix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (to_unix == nullptr) throw std::runtime_error("programs of the host run only under Wine: " + text);
    char* unix_name = to_unix(wide(text).c_str());
    if (unix_name == nullptr) throw std::runtime_error("no host path for " + text);
    // The name is copied before its buffer goes back to the process heap, from which Wine
    // allocated it.
    std::string out = unix_name;
    HeapFree(GetProcessHeap(), 0, unix_name);
    return out;
}

// The text is written under a ".part" name and renamed when complete, so whoever waits for the
// final name never finds half a file. The temporary stream is closed before the rename, which
// Windows would refuse for an open file.
void write_whole(const fs::path& path, const std::string& text) {
    fs::path part = path;
    part += ".part";
    std::ofstream(part, std::ios::binary) << text;
    fs::rename(part, path);
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Hands a program to the host runner; returns its job number.
long long host_job(const std::vector<std::string>& args, bool capture, const std::optional<fs::path>& errors, const std::map<std::string, std::string>& env,
                   const std::optional<fs::path>& cwd) {
    if (!fs::exists(SPOOL / "ready")) throw std::runtime_error("the host runner is not running for " + args[0]);
    static long long count = 0;
    const long long job = ++count;
    // The process id keeps apart the jobs of test programs that share the spool folder; the
    // counter keeps apart those of one program.
    const std::string name = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(job);
    nlohmann::json request;
    request["args"] = nlohmann::json::array();
    for (const auto& a : args) request["args"].push_back(host_text(a));
    request["env"] = nlohmann::json::object();
    // Only the variables given in `env` are passed on, not this process's whole environment.
    for (const auto& [k, v] : env) request["env"][k] = host_text(v);
    // Captured output goes into the spool folder as NAME.out.
    request["capture"] = capture;
    if (errors && *errors != NULL_DEVICE) request["stderr"] = host_text(ravik::utf8_path(*errors));
    if (cwd) request["cwd"] = host_text(ravik::utf8_path(*cwd));
    write_whole(SPOOL / (name + ".job"), request.dump());
    // Process id and job share one number: process 4321 and job 7 give 4321000007. host_name takes
    // it apart again, so job numbers must stay below 1000000. Callers negate the result to mark it
    // as a host job.
    return static_cast<long long>(GetCurrentProcessId()) * 1000000 + job;
}

std::string host_name(ProcessId id) {
    // For -4321000007 the quotient is 4321 and the remainder 7, so the name is "4321-7", as
    // host_job wrote it.
    long long n = -static_cast<long long>(id);
    return std::to_string(n / 1000000) + "-" + std::to_string(n % 1000000);
}

int wait_host(ProcessId id) {
    // Looks every 10 ms, with no time limit.
    const fs::path status = SPOOL / (host_name(id) + ".status");
    while (!fs::exists(status)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int code = std::stoi(read_whole(status));
    // With the status file gone, a job can be waited for only once; a second wait would not
    // return.
    fs::remove(status);
    return code;
}

// The original handle keeps its own inheritance setting. The copy belongs to the caller, who must
// close it.
HANDLE inheritable_copy(HANDLE h) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        throw std::runtime_error("DuplicateHandle failed");
    return copy;
}

}  // namespace

const fs::path NULL_DEVICE = L"NUL";
const char* const LOCAL_SERVER_HOST = "localhost";
const bool SYSTEM_TRUST_REFUSES_TEST_AUTHORITY = false;
const char* const UNTRUSTED_CERTIFICATE_TEXT = "schannel: ";

std::map<std::string, std::string> current_environment() {
    std::map<std::string, std::string> env;
    wchar_t* block = GetEnvironmentStringsW();
    // The block is a row of zero-ended strings closed by an empty one, so each step skips a string
    // and its zero.
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
        std::string entry = narrow(e);
        // Entries like "=C:=C:\" hold the working folders of drives.
        auto eq = entry.find('=', 1);
        // "=C:=C:\" becomes the name "=C:" with the value "C:\"; searching from 0 would have given
        // an empty name.
        env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
    return env;
}

ProcessId start_program(const std::vector<std::string>& args, int out_fd, const std::optional<fs::path>& errors,
                        const std::map<std::string, std::string>& env, const std::optional<fs::path>& cwd) {
    std::optional<fs::path> program = windows_program(args.at(0));
    if (!program) {
        // The host runner can write only to files, not to a descriptor of this process.
        // run_captured takes output through the spool folder instead.
        if (out_fd >= 0) throw std::runtime_error("the output of a host program goes to a file: " + args[0]);
        // The negative sign is what wait_program, program_ended and kill_program later tell a host
        // job by.
        return -host_job(args, false, errors, env, cwd);
    }
    std::wstring line;
    quote_into(line, program->wstring());
    for (size_t i = 1; i < args.size(); ++i) {
        line += L' ';
        quote_into(line, wide(args[i]));
    }
    auto variables = current_environment();
    for (const auto& [k, v] : env) variables[k] = v;
    std::wstring block;
    // CreateProcessW takes the variables as one text: each "NAME=value" ends with a zero, and one
    // more zero closes the block.
    for (const auto& [k, v] : variables) {
        block += wide(k + "=" + v);
        block += L'\0';
    }
    block += L'\0';

    // Lets the child inherit the handles opened with it; the standard handles that exist already
    // need inheritable_copy.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    HANDLE out = out_fd >= 0 ? inheritable_copy(reinterpret_cast<HANDLE>(_get_osfhandle(out_fd)))
                             : CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                           OPEN_EXISTING, 0, nullptr);
    HANDLE err = errors ? CreateFileW(errors->wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inherit, CREATE_ALWAYS, 0, nullptr)
                        : inheritable_copy(GetStdHandle(STD_ERROR_HANDLE));
    // Only these three handles are to reach the child. Without the list it would inherit every
    // inheritable handle of this process, and a pipe end among them could keep a reader from
    // seeing the end of its stream.
    HANDLE handles[3] = {in, out, err};
    SIZE_T size = 0;
    // This first call only reports how much room the list needs; the second one sets it up in
    // `attributes`.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    InitializeProcThreadAttributeList(list, 1, 0, &size);
    // The list keeps a pointer to `handles`, not a copy, so the array must live until the list is
    // deleted.
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr, nullptr);
    STARTUPINFOEXW start{};
    // The size is that of the extended structure, which goes with EXTENDED_STARTUPINFO_PRESENT
    // below; the size of the inner one would not match the flag.
    start.StartupInfo.cb = sizeof start;
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    start.StartupInfo.hStdInput = in;
    start.StartupInfo.hStdOutput = out;
    start.StartupInfo.hStdError = err;
    start.lpAttributeList = list;
    PROCESS_INFORMATION process{};
    std::wstring folder = cwd ? cwd->wstring() : L"";
    // As the engine does: a start Wine fails with ERROR_INTERNAL_ERROR (the new
    // process died setting itself up, before the program ran) is tried again.
    BOOL made = FALSE;
    for (int attempt = 0; attempt < 3 && !made; ++attempt) {
        // CreateProcessW may write into the command line, so it gets the string's own buffer.
        // Inheritance must be TRUE for the handle list to work. A null folder means this process's
        // own.
        made = CreateProcessW(program->wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                              CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                              block.data(), cwd ? folder.c_str() : nullptr, &start.StartupInfo, &process);
        if (!made && GetLastError() != ERROR_INTERNAL_ERROR) break;
    }
    // Saved at once, since the clean-up calls below may overwrite it.
    DWORD error = GetLastError();
    DeleteProcThreadAttributeList(list);
    // The child has its own handles by now. A write end left open here would keep the reader of
    // the output waiting after the child's end.
    for (HANDLE h : handles) CloseHandle(h);
    if (!made) throw std::runtime_error("cannot start " + args[0] + ": error " + std::to_string(error));
    CloseHandle(process.hThread);
    // The process handle itself is the id and stays open until wait_program closes it, so each
    // started program has to be waited for or killed.
    return reinterpret_cast<ProcessId>(process.hProcess);
}

int wait_program(ProcessId id) {
    if (id < 0) return wait_host(id);
    HANDLE process = reinterpret_cast<HANDLE>(id);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    // The id is no longer valid after this, so a program is waited for once.
    CloseHandle(process);
    return static_cast<int>(code);
}

bool program_ended(ProcessId id, int& status) {
    if (id < 0) {
        if (!fs::exists(SPOOL / (host_name(id) + ".status"))) return false;
    } else if (WaitForSingleObject(reinterpret_cast<HANDLE>(id), 0) != WAIT_OBJECT_0) {
        return false;
    }
    // The program has ended, so this does not block; it fetches the status and releases the handle
    // or the status file.
    status = wait_program(id);
    return true;
}

void kill_program(ProcessId id) {
    if (id < 0) {
        // The request is a file too. The wait after it ends when the job's status file appears,
        // and removes that file.
        write_whole(SPOOL / (host_name(id) + ".kill"), "");
        wait_host(id);
        return;
    }
    // TerminateProcess returns before the process is gone, so the wait is needed for the program
    // to have really ended; it also closes the handle.
    TerminateProcess(reinterpret_cast<HANDLE>(id), 1);
    wait_program(id);
}

int run_captured(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, std::string& out) {
    if (!windows_program(args.at(0))) {
        const ProcessId id = -host_job(args, true, std::nullopt, env, std::nullopt);
        const fs::path file = SPOOL / (host_name(id) + ".out");
        // The output is read only after the status has arrived. It is added to what `out` already
        // holds, and its file is then removed.
        int code = wait_host(id);
        out += read_whole(file);
        fs::remove(file);
        return code;
    }
    return run_piped(args, env, out);
}

void make_fifo(const fs::path& path) { fs::create_directory(path); }

void make_endless_link(const fs::path& path) { fs::create_directory(path); }

bool make_file_link(const fs::path& target, const fs::path& link) {
    const DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), unprivileged)) return false;
    // These are the attributes of the link, not of its target, so a reparse point proves that a
    // link was made.
    const DWORD made = GetFileAttributesW(link.c_str());
    return made != INVALID_FILE_ATTRIBUTES && (made & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

void put_file(const fs::path& file, const fs::path& to) {
    fs::copy_file(file, to);
    fs::permissions(to, fs::perms::owner_write, fs::perm_options::add);
}

bool only_the_user_may_use(const fs::path& folder) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    // Receives a TOKEN_USER and, behind it, the identifier it points to, which takes at most 68
    // bytes. `user` therefore points into this buffer and outlasts the token.
    alignas(TOKEN_USER) unsigned char buffer[256];
    DWORD size = 0;
    const bool known = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    CloseHandle(token);
    if (!known) return false;
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system)) return false;

    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // `owner` and `dacl` point into `descriptor`, which may be freed only after the loop. A null
    // list would let everyone in, so it counts as a failure.
    bool alone = GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &descriptor) == ERROR_SUCCESS &&
                 owner != nullptr && EqualSid(owner, user) && dacl != nullptr;
    // Every entry that lets anyone in names the user, or the system's own
    // account, which Windows lets in everywhere (Wine lists it of every file).
    bool user_let_in = false;
    // Stops at the first entry that lets in another account. Entries of other types, such as those
    // that deny access, are passed over.
    for (DWORD i = 0; alone && i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) {
            alone = false;
        } else if (ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            // The identifier lies inside the entry itself and begins at SidStart.
            PSID allowed = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
            user_let_in = user_let_in || EqualSid(allowed, user);
            alone = EqualSid(allowed, user) || EqualSid(allowed, system);
        }
    }
    if (descriptor != nullptr) LocalFree(descriptor);
    FreeSid(system);
    // An empty list lets no one in, not even the user: `alone` stays true, but the answer is
    // false.
    return alone && user_let_in;
}

namespace {

std::string system_text(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the function wants the address of the pointer, hence the cast, and
    // LocalFree must release the text. IGNORE_INSERTS leaves "%1" as it stands, for
    // empty_library_text to fill in.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : L"";
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    return narrow(text);
}

}  // namespace

// Windows' words for it hold the file's name in place of "%1".
std::string empty_library_text(const std::string& name) {
    std::string text = system_text(ERROR_BAD_EXE_FORMAT);
    if (auto at = text.find("%1"); at != std::string::npos) text.replace(at, 2, name);
    return text;
}
std::string missing_library_text() { return system_text(ERROR_MOD_NOT_FOUND); }

const char* const HOME_VARIABLE = "USERPROFILE";
const char* const LIBRARY_PATH_VARIABLE = "PATH";

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[32] = {};
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The calls build on one another, and `||` stops at the first that does not return 0. The cast
    // is needed because BCryptHashData takes a pointer to non-const data.
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
        BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0 ||
        BCryptHashData(hash, reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                       static_cast<ULONG>(bytes.size()), 0) != 0 ||
        BCryptFinishHash(hash, digest, sizeof digest, 0) != 0) {
        throw std::runtime_error("SHA-256 failed");
    }
    BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    std::string out;
    char buf[3];
    for (unsigned char b : digest) {
        // `buf` holds two digits and the closing zero; the leading 0 in the format keeps 32 bytes
        // at 64 digits.
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

}  // namespace testing_support
