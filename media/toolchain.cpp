#include "media/media.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace ravik {

const std::set<std::string> AUDIO{"aac", "aif", "aiff", "flac", "m4a", "mp3", "ogg", "opus", "wav", "wma"};
const std::set<std::string> VIDEO{"avi", "m2ts", "m4v", "mkv", "mov", "mp4", "mpeg", "mpg", "mts", "webm", "wmv"};
const std::set<std::string> TEXT{"srt", "txt", "vtt"};
const std::set<std::string> FORMATS{"aiff", "avi", "flac", "m4a", "mkv", "mov",
                                    "mp3", "mp4", "ogg", "opus", "wav", "webm"};

bool is_audio_format(const std::string& format) { return AUDIO.count(format) > 0; }

namespace {

std::string name_of(const fs::path& path) { return path.filename().string(); }

// Position of the suffix dot, or npos.
size_t suffix_dot(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::string::npos;
    return dot;
}

bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The last `count` characters of UTF-8 text, whitespace trimmed at both ends.
std::string tail_trimmed(const std::string& text, size_t count) {
    size_t start = text.size();
    size_t seen = 0;
    while (start > 0 && seen < count) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++seen;
    }
    return trim_space(text.substr(start));
}


// An anonymous scratch file for a child's standard error; gone when closed.
struct ScratchFile {
    int fd = -1;
    ScratchFile() {
        const char* dir = std::getenv("TMPDIR");
        std::string folder = dir && *dir ? dir : "/tmp";
        fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::string pattern = folder + "/ravik-err-XXXXXX";
            fd = ::mkostemp(pattern.data(), O_CLOEXEC);
            if (fd >= 0) ::unlink(pattern.c_str());
        }
        if (fd < 0) throw Failure(os_message("Could not create a scratch file", errno));
    }
    ~ScratchFile() { ::close(fd); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    std::string read_all() const { return read_from(0); }

    // The last `bytes` bytes, or all when the file is shorter.
    std::string read_tail(size_t bytes) const {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_size <= static_cast<off_t>(bytes)) return read_all();
        return read_from(st.st_size - static_cast<off_t>(bytes));
    }

private:
    std::string read_from(off_t at) const {
        std::string text;
        char buf[65536];
        ssize_t n;
        while ((n = ::pread(fd, buf, sizeof buf, at)) > 0) {
            text.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return text;
    }
};

// How long a child may take to end after SIGTERM before it is killed. A child
// is only ever stopped on a way out that discards its output, so FFmpeg's
// graceful end (flushing encoders, which takes seconds for VP9) buys nothing.
constexpr double STOP_GRACE = 0.05;

// Owns the running child from its start until it has been reaped. CHILD is
// emptied after the child has exited but before it is reaped: a zombie keeps
// its pid, so a cancel() that read the slot a moment earlier still signals
// our own (finished) child and never a process that reused the pid.
struct ChildGuard {
    pid_t pid;
    bool reaped = false;
    int status = 0;

    explicit ChildGuard(pid_t p) : pid(p) { CHILD.store(p); }

    // Waits for the end of the child, up to `seconds` (negative: no limit).
    bool wait_exit(double seconds) {
        double waited = 0;
        while (true) {
            siginfo_t info{};
            int flags = WEXITED | WNOWAIT | (seconds >= 0 ? WNOHANG : 0);
            int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
            if (rc == 0 && info.si_pid == pid) return true;
            if (rc < 0 && errno != EINTR) return true;  // nothing left to wait for
            if (rc == 0 && seconds >= 0) {
                if (waited >= seconds) return false;
                ::usleep(10000);
                waited += 0.01;
            }
        }
    }

    void reap() {
        CHILD.store(0);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
    }

    ~ChildGuard() {
        if (reaped) return;
        ::kill(pid, SIGTERM);
        if (!wait_exit(STOP_GRACE)) {
            ::kill(pid, SIGKILL);
            wait_exit(-1);
        }
        reap();
    }
};

// What a new child needs between vfork and exec, prepared beforehand.
struct ChildStart {
    char* const* argv;
    const char* folder;  // working folder, or null
    int out_fd;
    int err_fd;
    pid_t parent;
    sigset_t mask;  // the signal mask to run the program with
    // Written by the child, which shares our memory until it execs.
    volatile int error = 0;
};

[[noreturn]] void exec_child(ChildStart& start) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) continue;
        if (current.sa_handler != SIG_DFL && (current.sa_handler != SIG_IGN || sig == SIGPIPE)) {
            ::sigaction(sig, &fallback, nullptr);
        }
    }
    // The signal is sent when the thread that made the child ends; only the
    // main thread starts children, and it lives as long as the engine. An
    // engine that died before the request took effect shows in the parent
    // pid, which then names someone else.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != start.parent) ::_exit(127);
    ::sigprocmask(SIG_SETMASK, &start.mask, nullptr);
    int null_fd = ::open("/dev/null", O_RDONLY);
    bool ready = null_fd >= 0 && ::dup2(null_fd, STDIN_FILENO) >= 0;
    // dup2 onto itself would leave close-on-exec set.
    for (auto [from, to] : {std::pair{start.out_fd, STDOUT_FILENO}, std::pair{start.err_fd, STDERR_FILENO}}) {
        ready = ready && (from == to ? ::fcntl(to, F_SETFD, 0) == 0 : ::dup2(from, to) >= 0);
    }
    if (ready && start.folder != nullptr) ready = ::chdir(start.folder) == 0;
    if (ready) ::execve(start.argv[0], start.argv, environ);
    start.error = errno != 0 ? errno : EINVAL;
    ::_exit(127);
}

// Starts `args` with standard input from the null device and standard
// output and error on the given descriptors. The child gets the default
// SIGPIPE (the engine ignores it, and an ignored disposition survives exec)
// and is killed when the engine dies, even by SIGKILL, so that no encode
// runs on into an orphaned workspace. posix_spawn cannot ask for a
// parent-death signal, so the child is made with vfork; until exec it makes
// only async-signal-safe calls on memory prepared here. Returns the pid, or
// fails with the reason the program could not be started.
pid_t start_child(const Args& args, int out_fd, int err_fd, const std::optional<fs::path>& cwd) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ChildStart start{argv.data(), cwd ? cwd->c_str() : nullptr, out_fd, err_fd, ::getpid(), {}};

    // No handler of ours may run in the child before exec: it would act on
    // the engine's state, which the child shares. All signals stay blocked
    // until the child has reset every handled one to its default.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &start.mask);
    pid_t pid = ::vfork();
    if (pid == 0) exec_child(start);
    int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &start.mask, nullptr);
    std::string name = fs::path(args[0]).filename().string();
    if (pid < 0) throw Failure("Could not start " + name + ": " + std::strerror(fork_error));
    if (start.error != 0) {
        int error = start.error;
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw Failure("Could not start " + name + ": " + std::strerror(error));
    }
    return pid;
}

// The output time in microseconds of an "out_time_us=" line, if it has one.
std::optional<double> output_time(const std::string& line) {
    static const std::string key = "out_time_us=";
    if (line.compare(0, key.size(), key) != 0) return std::nullopt;
    std::string value = line.substr(key.size());
    value = trim_space(value.substr(0, value.find('=')));
    if (value.empty()) return std::nullopt;
    char* end = nullptr;
    double us = std::strtod(value.c_str(), &end);
    if (end == value.c_str() || *end != '\0') return std::nullopt;
    return us;
}

}  // namespace

std::string suffix(const fs::path& path) {
    std::string name = name_of(path);
    auto dot = suffix_dot(name);
    if (dot == std::string::npos) return "";
    std::string s = name.substr(dot + 1);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string stem(const fs::path& path) {
    std::string name = name_of(path);
    auto dot = suffix_dot(name);
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string executable(const std::string& name) {
    // The resource root is the folder that holds the executable.
    fs::path exe_dir = resource_root();
    for (const fs::path& candidate : {exe_dir / name, exe_dir / "bin" / name}) {
        if (regular_file(candidate)) return candidate.string();
    }
    const char* path_env = std::getenv("PATH");
    std::string search = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    size_t begin = 0;
    while (begin <= search.size()) {
        size_t end = search.find(':', begin);
        if (end == std::string::npos) end = search.size();
        std::string dir = search.substr(begin, end - begin);
        fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
        if (regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) {
            std::error_code ec;
            fs::path absolute = dir.empty() ? fs::absolute(candidate, ec) : candidate;
            if (!ec) return absolute.string();
        }
        begin = end + 1;
    }
    for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin"}) {
        fs::path candidate = fs::path(dir) / name;
        if (regular_file(candidate)) return candidate.string();
    }
    throw Failure(name + " is missing. Reinstall Oxbel or install FFmpeg.");
}

RunResult run(const Args& args, const std::optional<std::string>& label, double duration,
              const std::optional<fs::path>& cwd, bool keep, const OutputTime& watch) {
    check();
    if (label && !label->empty()) status(*label);

    ScratchFile err;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Failure(os_message("Could not start a process", errno));
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);

    ChildGuard child(start_child(args, write_end.fd, err.fd, cwd));
    // A cancel() that came between the start and the slot being filled has
    // signalled nobody; make up for it.
    if (CANCEL.load()) ::kill(child.pid, SIGTERM);
    write_end.close();

    std::string kept;
    std::string pending;
    std::string progress_label = label.value_or("");
    auto take_line = [&](const std::string& line) {
        check();
        if (keep) kept += line;
        if (duration == 0 && !watch) return;
        std::optional<double> us = output_time(line);
        if (!us) return;
        if (duration != 0) {
            status(progress_label.empty() ? "Saving copy" : progress_label, std::min(0.99, *us / 1000000.0 / duration));
        }
        if (watch) watch(*us / 1000000.0);
    };
    // A cancelled child may go on writing nothing for a while (FFmpeg
    // writes progress every half second), so the wait also ends when the
    // flag is set.
    pollfd waits[2] = {{read_end.fd, POLLIN, 0}, {cancel_wake_fd(), POLLIN, 0}};
    bool woken_by_flag = waits[1].fd >= 0;
    char buf[65536];
    while (true) {
        check();
        if (::poll(waits, woken_by_flag ? 2 : 1, woken_by_flag ? -1 : 100) < 0) {
            if (errno == EINTR) continue;
            throw Failure(os_message("Could not read from a process", errno));
        }
        // Readable without the flag only where a test has cleared CANCEL
        // again: from then on the flag is looked at every 0.1 s instead.
        if (woken_by_flag && waits[1].revents != 0 && !CANCEL.load()) woken_by_flag = false;
        if (waits[0].revents == 0) continue;
        ssize_t n = ::read(read_end.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure(os_message("Could not read from a process", errno));
        }
        if (n == 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0, nl;
        while ((nl = pending.find('\n', start)) != std::string::npos) {
            take_line(pending.substr(start, nl + 1 - start));
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) take_line(pending);

    // A child may close its output and still run; the flag is honoured here
    // too.
    while (!child.wait_exit(0.05)) check();
    child.reap();
    check();

    bool ok = WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0;
    if (!ok) {
        // A damaged file can make FFmpeg write an error line for every frame,
        // so only the end of the diagnostics is read. 1500 characters take at
        // most 6000 bytes; decoding from a cut inside a character goes wrong
        // for at most its 3 continuation bytes, each one character of its own,
        // and is back in step before the last 1500 characters begin.
        std::string text = tail_trimmed(utf8_replace(err.read_tail(4 * 1500 + 3)), 1500);
        throw Failure(text.empty() ? "Could not process this file." : text);
    }
    // Runs that keep no output (every ff run) have no use for the
    // diagnostics either, and they may be long.
    return {utf8_replace(kept), keep ? utf8_replace(err.read_all()) : std::string()};
}

Args inp(const fs::path& path) { return {"-protocol_whitelist", "file,pipe", "-i", path.string()}; }

Args ff_command(const Args& args, const fs::path& out) {
    Args full{executable("ffmpeg"), "-hide_banner", "-nostdin", "-n", "-loglevel", "error"};
    full.insert(full.end(), args.begin(), args.end());
    for (const char* a : {"-map_metadata", "-1", "-progress", "pipe:1", "-nostats"}) full.push_back(a);
    full.push_back(out.string());
    return full;
}

void ff(const Args& args, const fs::path& out, const std::string& label, double duration,
        const std::optional<fs::path>& cwd, const OutputTime& watch) {
    run(ff_command(args, out), label, duration, cwd, false, watch);
}

namespace {
// FFprobe writes the rate as a decimal integer in text form.
int stream_rate(const Json& stream) {
    if (!stream.contains("sample_rate")) return 0;
    const Json& rate = stream["sample_rate"];
    std::optional<double> value;
    if (rate.is_number()) value = rate.get<double>();
    if (rate.is_string()) value = read_real(rate.get<std::string>());
    return value && *value >= 1 && *value <= 10000000 ? static_cast<int>(*value) : 0;
}
}  // namespace

MediaInfo probe(const fs::path& path) {
    RunResult result = run({executable("ffprobe"), "-v", "error", "-protocol_whitelist", "file,pipe",
                            "-show_streams", "-show_format", "-of", "json", path.string()});
    Json doc = Json::parse(result.out, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("streams") || !doc["streams"].is_array()) {
        throw Failure("Could not read the streams of this file.");
    }
    MediaInfo info;
    if (doc.contains("format") && doc["format"].is_object() && doc["format"].contains("duration")) {
        const Json& d = doc["format"]["duration"];
        if (d.is_number()) {
            info.duration = d.get<double>();
        } else if (d.is_string()) {
            const std::string& text = d.get_ref<const std::string&>();
            char* end = nullptr;
            double value = std::strtod(text.c_str(), &end);
            info.duration = (end != text.c_str() && *end == '\0') ? value : NAN;
        } else {
            info.duration = NAN;
        }
    }
    if (!std::isfinite(info.duration) || info.duration <= 0) throw Failure("This file has no readable duration.");
    for (const auto& stream : doc["streams"]) {
        if (!stream.is_object() || !stream.contains("codec_type") || !stream["codec_type"].is_string()) continue;
        const auto& kind = stream["codec_type"].get_ref<const std::string&>();
        if (kind == "audio" && !info.audio) info.sample_rate = stream_rate(stream);
        if (kind == "audio") info.audio = true;
        if (kind == "video") info.video = true;
    }
    return info;
}

Args codecs(const std::string& format, bool compress) {
    if (LOSSLESS_INTERMEDIATE && format == "mkv") return {"-c:v", "ffv1", "-level", "3", "-c:a", "pcm_s16le"};
    if (format == "mp3") return {"-c:a", "libmp3lame", "-b:a", compress ? "128k" : "256k"};
    if (format == "m4a") return {"-c:a", "aac", "-b:a", compress ? "96k" : "192k"};
    if (format == "ogg" || format == "opus") return {"-c:a", "libopus", "-b:a", compress ? "96k" : "128k"};
    if (format == "wav") return {"-c:a", "pcm_s16le"};
    if (format == "aiff") return {"-c:a", "pcm_s16be"};
    if (format == "flac") return {"-c:a", "flac"};
    if (format == "webm") return {"-c:v", "libvpx-vp9", "-crf", "30", "-b:v", "0", "-c:a", "libopus"};
    if (format == "avi") return {"-c:v", "mpeg4", "-q:v", "4", "-c:a", "libmp3lame"};
    Args h264{"-c:v", "libx264", "-preset", "fast", "-crf", "20", "-c:a", "aac", "-b:a", "192k"};
    if (format == "mp4" || format == "mov") {
        h264.insert(h264.end(), {"-movflags", "+faststart"});
        return h264;
    }
    if (format == "mkv") return h264;
    throw Failure("Choose a supported output format.");
}

namespace {
std::string join(const Args& items, const std::string& separator) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) text += separator;
        text += items[i];
    }
    return text;
}
}  // namespace

void require_streams(const MediaInfo& info, const std::string& format) {
    if (is_audio_format(format)) {
        if (!info.audio) throw Failure("This file has no audio track.");
    } else if (!info.video) {
        throw Failure("Choose an audio format for an audio-only file.");
    }
}

Args encode_arguments(const fs::path& source, const MediaInfo& info, const std::string& format,
                      const Args& af, const Args& vf, const Args& extra, bool compress) {
    require_streams(info, format);
    Args args = inp(source);
    args.insert(args.end(), extra.begin(), extra.end());
    if (is_audio_format(format)) {
        args.insert(args.end(), {"-map", "0:a:0", "-vn"});
    } else {
        Args chain = vf;
        chain.push_back(EVEN_SCALE);
        args.insert(args.end(), {"-map", "0:v:0", "-map", "0:a:0?", "-vf", join(chain, ","), "-pix_fmt", "yuv420p"});
    }
    if (!af.empty()) args.insert(args.end(), {"-af", join(af, ",")});
    Args codec = codecs(format, compress);
    args.insert(args.end(), codec.begin(), codec.end());
    return args;
}

void encode(const fs::path& source, const fs::path& out, const MediaInfo& info, const std::string& format,
            const Args& af, const Args& vf, const Args& extra, bool compress) {
    ff(encode_arguments(source, info, format, af, vf, extra, compress), out, "Saving copy", info.duration);
}

void pcm(const fs::path& source, const fs::path& out, int rate) {
    Args args = inp(source);
    args.insert(args.end(), {"-map", "0:a:0", "-vn", "-ac", "1", "-ar", std::to_string(rate), "-c:a", "pcm_s16le"});
    ff(args, out, "Reading audio", 0);
}

std::string start_text(const Region& region) {
    return region.start_at_zero ? "0" : number_text(region.start);
}

}  // namespace ravik
