// The frame every subsystem shares: failures, the event stream, cancellation,
// the offline guard, the request-number reader, the pipeline contract and
// the libraries loaded where they are used. It stands on the platform layer
// alone.
#pragma once

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace ravik {

using Json = nlohmann::ordered_json;
// The one failure type: its message is what the user reads.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Process-wide state. All three are lock-free atomics, so a signal handler or
// the cancel-file monitor may touch CANCEL and read CHILD at any moment.
//
// CANCEL: once set, stays set. Setting it also sets the platform's wake, so
// that a timed wait on the flag (the monitor's, the child runner's) ends at
// once; setting the wake is async-signal-safe.
// CHILD: the one running child, 0 when none. The runner empties it
// *before* it reaps the child, so cancel() can never signal a recycled pid:
// until the reap, the pid still names our (possibly zombie) child.
extern std::atomic<bool> CANCEL;
extern std::atomic<ChildId> CHILD;
extern bool LOSSLESS_INTERMEDIATE;

// Sets CANCEL and asks the registered child, if any, to terminate. Never waits.
void cancel();
// Routes SIGINT and SIGTERM to cancel() for the rest of the process.
void route_signals();
// Waits until CANCEL is set or `seconds` have passed; true when set.
bool wait_cancel(double seconds);
// The cancellation point: fails with "Cancelled" once CANCEL is set.
void check();

// Writes one event line: {"type": kind, members...}, flushed at once.
void emit(const std::string& kind, const Json& members = Json::object());
// True once the reader of standard output has gone away (standard output
// closed at the reading end), which cancels the command. Every event
// written also finds it out.
bool reader_left();
// A progress event after a cancellation point; fraction null when absent.
void status(const std::string& message, std::optional<double> fraction = std::nullopt);

// The engine's one form for real numbers, in events and in FFmpeg arguments:
// shortest round-trip digits, positional with at least one fraction digit for
// decimal exponents -4..15 ("12.0", "0.0001"), otherwise "5e-05", "1.5e+16".
std::string number_text(double value);
// Integers in plain decimal.
std::string number_text(long long value);
// A JSON value in the event layout (", " and ": ", raw UTF-8, reals as above).
std::string json_text(const Json& value);

// The offline guard: from this call on, every internet socket and host-name
// lookup of the process (and of its children, which inherit the kernel
// filter) is refused.
void offline();
bool offline_active();
// The engine-level check in front of every network use of our own.
void guard_network();
inline const char* const OFFLINE_MESSAGE = "Network access is disabled while processing files.";

// Length in bytes of the UTF-8 sequence at text[i], or 0 when it is invalid
// there (overlong forms and surrogates included).
size_t utf8_length(const std::string& text, size_t i);
// UTF-8 text with every invalid byte replaced by U+FFFD.
std::string utf8_replace(const std::string& bytes);
bool valid_utf8(const std::string& text);

// ASCII white space removed at both ends.
std::string trim_space(const std::string& text);
// A decimal real number (digits with an optional fraction and exponent, or
// inf, infinity, nan), white space allowed around it; nothing for any other
// text. Overflow reads as infinity, underflow as zero.
std::optional<double> read_real(const std::string& text);

// Reads a numeric request key as a real number in [low, high]. The bounds are
// JSON numbers so that the range message prints whole-number bounds as
// integers ("10") and real bounds, such as durations, as reals ("12.0").
double number(const Json& request, const std::string& key, const Json& fallback,
              const Json& low, const Json& high);

// What probing tells of a media file.
struct MediaInfo {
    double duration = 0;
    bool audio = false;
    bool video = false;
    int sample_rate = 0;  // of the first audio stream, in Hz; 0 when unknown
    // The container itself states that the first stream of the kind holds
    // nothing (an empty sample table, an empty track): it is there, but there
    // is nothing in it to work with.
    bool empty_audio = false;
    bool empty_video = false;
    double frame_rate = 0;   // pictures per second of the first video stream; 0 when unknown
    double audio_start = 0;  // where the first audio stream starts, in seconds (an encoder's lead-in)
    int channels = 0;     // of the first audio stream; 0 when unknown
    std::string channel_layout = {};  // of the first audio stream, FFmpeg's name ("5.1(side)"); "" when unknown
    // An attached picture (the cover art of a song or a podcast) is a video
    // stream too: its index among all streams, -1 for none, and its codec.
    int cover = -1;
    std::string cover_codec = {};
    // Every video stream is an attached picture: the file is sound with a
    // cover, not a film.
    bool cover_only = false;
    double video_duration = 0;  // of the first video stream by its own index; 0 when unknown
    // The codec of the first video stream that is no attached picture
    // (FFmpeg's name, "h264"); "" for none.
    std::string video_codec = {};
    // Its display rotation in degrees, 0 when it is shown as stored.
    int rotation = 0;
    // Bits per sample of its pixel format: 10 for HDR10 and most 10-bit
    // recordings, 8 when unknown.
    int picture_bits = 8;
    // Its HDR10 metadata in x264's notation, "" where the file has none: the
    // mastering display ("G(13250,34500)B(7500,3000)R(34000,16000)
    // WP(15635,16450)L(10000000,1)", chromaticities in 1/50000, luminance
    // in 1/10000 cd/m²) and the content light level ("1000,400": MaxCLL,
    // MaxFALL in cd/m²).
    std::string mastering_display = {};
    std::string content_light = {};
};

// What the job loop hands a pipeline.
struct Job {
    const Json& request;
    std::vector<fs::path> group;
    fs::path source;
    std::optional<MediaInfo> info;
    std::string format;
    fs::path out;
    fs::path stage;
    fs::path work;
};

// "what: <the system's text for error>".
std::string os_message(const std::string& what, int error);
// A std::filesystem failure that no step turned into a message of its own,
// said plainly: "Could not use <path>: <the system's text>".
std::string filesystem_message(const fs::filesystem_error& failure);
// Puts a written file's bytes on disk, then closes it: 0, or the first error.
// A rename that makes a file look complete must come after this, or a power
// loss may leave the complete name on incomplete bytes.
int close_synced(int fd);
// Replaces `path` with `text` through a scratch file beside it, so a failed
// write never leaves a half-written file under the final name.
void write_text_file(const fs::path& path, const std::string& text);

// A scratch file the step that names it owns: removed when the step ends,
// however it ends.
struct ScratchPath {
    fs::path path;
    explicit ScratchPath(fs::path p) : path(std::move(p)) {}
    ~ScratchPath() { delete_tree(path); }
    ScratchPath(const ScratchPath&) = delete;
    ScratchPath& operator=(const ScratchPath&) = delete;
};

// A scratch folder `prefix` plus six random letters or digits inside
// `parent`, owner-only, locked for as long as it lives, so that a sweep by
// another engine can tell a folder left by an engine that was killed from
// the live one of an engine still running; the lock ends with the process
// however it ends. Dropped, it is removed with everything in it, while still
// locked. Where the file system has no locks, the folder is used unlocked.
struct LockedFolder {
    fs::path path;
    int lock = -1;
    // `failure` gives the message of a failure to make it from mkdtemp's
    // errno; 0 when ten fresh folders in a row were taken away (by another
    // engine's sweep) before they could be locked.
    LockedFolder(const fs::path& parent, const std::string& prefix, const std::function<std::string(int)>& failure);
    ~LockedFolder() { remove(); }
    LockedFolder(const LockedFolder&) = delete;
    LockedFolder& operator=(const LockedFolder&) = delete;
    // True while `path` still names the folder made.
    bool still_there() const;
    // Removes it now.
    void remove();
    // It became something else (it was moved into place): it stays, unlocked.
    void keep();
};
// Removes the folders in `parent` that LockedFolder left for engines that
// were killed: named `prefix` and six letters or digits, a folder (not a
// link), ours and owner-only as mkdtemp makes it, holding only what
// `leftover` accepts, and not locked. Best effort: what cannot be examined
// or removed stays, and so does everything on a file system without locks.
// A cancellation point for each folder it looks at.
void sweep_locked_folders(const fs::path& parent, const std::string& prefix,
                          const std::function<bool(const fs::path&)>& leftover);
// An exclusive lock on a folder, taken for as long as this lives; waiting for
// it is a cancellation point. Where the file system has no locks, nothing
// is locked.
struct FolderLock {
    Fd fd;
    explicit FolderLock(const fs::path& folder);
};

// Bounds on every JSON file the engine reads (the request, the pack manifest,
// a pack's marker): its size, and how deep its arrays and objects nest, so
// that nothing which later walks or copies the value recurses without bound.
inline constexpr size_t JSON_FILE_BYTES = 4 << 20;
inline constexpr int JSON_DEPTH = 64;
// Reads and parses a JSON file within those bounds. Only a regular file is
// read (links followed): a FIFO or a device could block for ever or never
// end. `name` ("request file") names it in the messages.
Json read_json_file(const fs::path& path, const std::string& name);

// A request path made absolute against the working folder, links and
// "." / ".." resolved; a leading tilde is expanded only when asked.
fs::path resolve_path(const std::string& text, bool expand_tilde);

// Folder of the engine's own read-only files: the folder that holds the
// executable, links resolved.
fs::path resource_root();

// A shared library loaded where the work that needs it begins, not by the
// loader before main(): a SIGTERM that arrives before main() has routed the
// signals ends the engine without an event, so the large libraries are kept
// out of that window, and a run that needs none of them never loads them.
// It stays loaded for the rest of the process.
class LoadedLibrary {
public:
    // `file`: a path, or a bare file name for the system's library search.
    // Every failure reads "<work> cannot start: its library could not be
    // loaded (<reason>). <remedy>".
    LoadedLibrary(const std::string& file, std::string work, std::string remedy);
    // Points `function` at the library's function `name`.
    template <typename F>
    void bind(F& function, const char* name) const {
        function = reinterpret_cast<F>(address(name));
    }
    [[noreturn]] void fail(const std::string& reason) const;

private:
    void* address(const char* name) const;
    void* handle_ = nullptr;
    std::string work_;
    std::string remedy_;
};

// A JSON value is "set" unless false, null, zero, "", [] or {}.
bool is_set(const Json& value);

}  // namespace ravik
