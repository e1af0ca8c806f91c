#include "media/media.h"

#include <algorithm>
#include <map>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

namespace ravik {

const std::set<std::string> AUDIO{"aac", "aif", "aiff", "flac", "m4a", "mp3", "ogg", "opus", "wav", "wma"};
const std::set<std::string> VIDEO{"avi", "m2ts", "m4v", "mkv", "mov", "mp4", "mpeg", "mpg", "mts", "webm", "wmv"};
const std::set<std::string> TEXT{"srt", "txt", "vtt"};
const std::set<std::string> FORMATS{"aiff", "avi", "flac", "m4a", "mkv", "mov",
                                    "mp3", "mp4", "ogg", "opus", "wav", "webm"};

bool is_audio_format(const std::string& format) { return AUDIO.count(format) > 0; }

namespace {

std::string name_of(const fs::path& path) { return utf8_path(path.filename()); }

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
    Fd file;
    ScratchFile() {
        if (int error = open_scratch_file(file.fd); error != 0) {
            throw Failure(os_message("Could not create a scratch file", error));
        }
    }

    std::string read_all() const { return read_from(0); }

    // The last `bytes` bytes, or all when the file is shorter.
    std::string read_tail(size_t bytes) const {
        long long size = file_size(file.fd);
        if (size < 0 || size <= static_cast<long long>(bytes)) return read_all();
        return read_from(size - static_cast<long long>(bytes));
    }

private:
    std::string read_from(long long at) const {
        std::string text;
        char buf[65536];
        long long n;
        while ((n = read_at(file.fd, buf, sizeof buf, at)) > 0) {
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
    ChildId id;
    bool reaped = false;
    bool succeeded = false;

    explicit ChildGuard(ChildId c) : id(c) { CHILD.store(c); }

    // Waits for the end of the child, up to `seconds` (negative: no limit).
    bool wait_exit(double seconds) { return child_exited(id, seconds); }

    void reap() {
        CHILD.store(0);
        succeeded = reap_child(id);
        reaped = true;
    }

    ~ChildGuard() {
        if (reaped) return;
        terminate_child(id);
        if (!wait_exit(STOP_GRACE)) {
            kill_child(id);
            wait_exit(-1);
        }
        reap();
    }
};

// Starts `args` with standard input from the null device and standard
// output and error on the given descriptors, bound to the engine's life.
// Returns the child, or fails with the reason the program could not be
// started.
ChildId start_program(const Args& args, int out_fd, int err_fd, const std::optional<fs::path>& cwd) {
    ChildId child = 0;
    if (int error = start_child(args, out_fd, err_fd, cwd ? *cwd : fs::path(), child); error != 0) {
        throw Failure("Could not start " + utf8_path(os_path(args[0]).filename()) + ": " + error_text(error));
    }
    return child;
}

// A child that ended with a non-zero status; `said` when its diagnostics
// were not empty, the message then being their end.
struct ToolFailure : Failure {
    ToolFailure(const std::string& message, bool has_text) : Failure(message), said(has_text) {}
    bool said;
};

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
    // FFmpeg 6 writes INT64_MIN + 1 while no output has a time yet.
    if (us <= double(std::numeric_limits<int64_t>::min() + 1)) return std::nullopt;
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

std::string locate(const std::string& name) {
    // The resource root is the folder that holds the executable.
    fs::path exe_dir = resource_root();
    const fs::path file = os_path(name + executable_suffix());
    for (const fs::path& candidate : {exe_dir / file, exe_dir / "bin" / file}) {
        if (regular_file(candidate)) return utf8_path(candidate);
    }
    return search_path(name);
}

std::string executable(const std::string& name) {
    std::string found = locate(name);
    if (!found.empty()) return found;
    throw Failure(name + " is missing. Reinstall Oxbel or install FFmpeg.");
}

RunResult run(const Args& args, const std::optional<std::string>& label, double duration,
              const std::optional<fs::path>& cwd, bool keep, const OutputTime& watch) {
    check();
    if (label && !label->empty()) status(*label);

    ScratchFile err;
    int fds[2];
    if (int error = open_pipe(fds[0], fds[1]); error != 0) throw Failure(os_message("Could not start a process", error));
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);

    ChildGuard child(start_program(args, write_end.fd, err.file.fd, cwd));
    // A cancel() that came between the start and the slot being filled has
    // signalled nobody; make up for it.
    if (CANCEL.load()) terminate_child(child.id);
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
    bool woken_by_flag = wake_ready();
    char buf[65536];
    while (true) {
        check();
        Readiness ready;
        if (int error = wait_readable(read_end.fd, woken_by_flag, woken_by_flag ? -1 : 100, ready); error != 0) {
            throw Failure(os_message("Could not read from a process", error));
        }
        // Woken without the flag only where a test has cleared CANCEL
        // again: from then on the flag is looked at every 0.1 s instead.
        if (ready.woken && !CANCEL.load()) woken_by_flag = false;
        // A caller that goes away while the child works (standard output
        // closed) cancels the job at once, not at the next event.
        if (ready.output_gone) cancel();
        if (!ready.readable) continue;
        size_t n = 0;
        if (int error = read_some(read_end.fd, buf, sizeof buf, n); error != 0) {
            throw Failure(os_message("Could not read from a process", error));
        }
        if (n == 0) break;
        pending.append(buf, n);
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

    if (!child.succeeded) {
        // A damaged file can make FFmpeg write an error line for every frame,
        // so only the end of the diagnostics is read. 1500 characters take at
        // most 6000 bytes; decoding from a cut inside a character goes wrong
        // for at most its 3 continuation bytes, each one character of its own,
        // and is back in step before the last 1500 characters begin.
        std::string text = tail_trimmed(utf8_replace(err.read_tail(4 * 1500 + 3)), 1500);
        throw ToolFailure(text.empty() ? "Could not process this file." : text, !text.empty());
    }
    // Runs that keep no output (every ff run) have no use for the
    // diagnostics either, and they may be long.
    return {utf8_replace(kept), keep ? utf8_replace(err.read_all()) : std::string()};
}

Args inp(const fs::path& path) { return {"-protocol_whitelist", "file,pipe", "-i", utf8_path(path)}; }

std::string filter_value(const std::string& text) {
    auto escaped = [](const std::string& in, const std::string& special) {
        std::string out;
        for (char c : in) {
            if (special.find(c) != std::string::npos) out += '\\';
            out += c;
        }
        return out;
    };
    return escaped(escaped(text, "\\':"), "\\'[],;");
}

Args ff_command(const Args& args, const fs::path& out) {
    Args full{executable("ffmpeg"), "-hide_banner", "-nostdin", "-n", "-loglevel", "error"};
    full.insert(full.end(), args.begin(), args.end());
    for (const char* a : {"-map_metadata", "-1", "-progress", "pipe:1", "-nostats"}) full.push_back(a);
    full.push_back(utf8_path(out));
    return full;
}

namespace {
// A C runtime that reports a full disk as EINVAL (the one FFmpeg is built
// against on Windows) leaves "Invalid argument" where Linux says "No space
// left on device": the volume of the output, the last argument, tells the
// two apart.
std::string said_plainly(const std::string& said, const Args& args) {
    const std::string invalid = error_text(EINVAL);
    const bool ends_so =
        said.size() >= invalid.size() && said.compare(said.size() - invalid.size(), invalid.size(), invalid) == 0;
    if (args.empty() || !ends_so) return said;
    const fs::path folder = os_path(args.back()).parent_path();
    if (folder.empty()) return said;
    const long long room = free_space(folder);
    if (room < 0 || room >= (1 << 20)) return said;
    return said.substr(0, said.size() - invalid.size()) + error_text(ENOSPC);
}
}  // namespace

RunResult run_ffmpeg(const Args& args, const std::optional<std::string>& label, double duration,
                     const std::optional<fs::path>& cwd, bool keep, const OutputTime& watch) {
    try {
        return run(args, label, duration, cwd, keep, watch);
    } catch (const ToolFailure& failure) {
        if (!failure.said) throw;
        // A damaged file or an impossible setting can fill FFmpeg's
        // diagnostics with a line per frame, stream maps and the whole
        // filter graph; the line it ended on says what went wrong.
        std::string text = failure.what();
        throw Failure(TOOL_FAILED + said_plainly(trim_space(text.substr(text.rfind('\n') + 1)), args));
    }
}

void ff(const Args& args, const fs::path& out, const std::string& label, double duration,
        const std::optional<fs::path>& cwd, const OutputTime& watch) {
    run_ffmpeg(ff_command(args, out), label, duration, cwd, false, watch);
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

std::string text_member(const Json& object, const char* key) {
    return object.is_object() && object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : "";
}

// A number FFprobe writes as text ("0.025057") or as a number (a width);
// nothing when absent.
std::optional<double> real_member(const Json& object, const char* key) {
    if (object.is_object() && object.contains(key) && object[key].is_number()) return object[key].get<double>();
    return read_real(text_member(object, key));
}

// "25/1", "30000/1001"; 0 for "0/0" and anything else.
double frame_rate_of(const Json& stream) {
    std::string text = text_member(stream, "avg_frame_rate");
    auto slash = text.find('/');
    if (slash == std::string::npos) return 0;
    auto num = read_real(text.substr(0, slash)), den = read_real(text.substr(slash + 1));
    if (!num || !den || !(*den > 0) || !(*num > 0)) return 0;
    double rate = *num / *den;
    return std::isfinite(rate) ? rate : 0;
}

bool attached_picture(const Json& stream) {
    if (!stream.contains("disposition") || !stream["disposition"].is_object()) return false;
    const Json& disposition = stream["disposition"];
    return disposition.contains("attached_pic") && disposition["attached_pic"] == 1;
}

// Matroska keeps each track's length, and mkvmerge its frame count, in tags
// ("DURATION": "00:00:00.000000000", "NUMBER_OF_FRAMES": "0").
bool tagged_empty(const Json& stream) {
    if (!stream.contains("tags") || !stream["tags"].is_object()) return false;
    for (const auto& [key, value] : stream["tags"].items()) {
        if (!value.is_string()) continue;
        std::string name = key;
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
        const std::string& text = value.get_ref<const std::string&>();
        bool zero = !text.empty() && text.find_first_not_of("0:.") == std::string::npos;
        if (zero && (name.rfind("DURATION", 0) == 0 || name.rfind("NUMBER_OF_FRAMES", 0) == 0)) return true;
    }
    return false;
}

// Whether the first stream of `kind` holds nothing, by what the container
// itself states. FFprobe gives an MP4 or MOV stream's sample count only when
// it is not zero, and a fragmented file gives none for any stream; so a
// stream without one is empty only beside one that has it.
bool stated_empty(const Json& doc, const Json& stream) {
    if (attached_picture(stream)) return false;
    if (tagged_empty(stream)) return true;
    if (text_member(doc.value("format", Json::object()), "format_name").rfind("mov,", 0) != 0) return false;
    if (stream.contains("nb_frames")) return false;
    for (const auto& other : doc["streams"]) {
        if (other.is_object() && other.contains("nb_frames") && !attached_picture(other)) return true;
    }
    return false;
}
// What no recording has: work sized by such a header (a WAV file that says
// 1 Hz holds hours of sound in a few kilobytes) runs for hours or exhausts
// memory, so it is refused before any.
void refuse_impossible_rate(const Json& stream) {
    auto rate = real_member(stream, "sample_rate");
    if (!rate || *rate == 0) return;  // not known
    if (*rate < LOWEST_RATE || *rate > HIGHEST_RATE) {
        throw Failure(std::string(DAMAGED_HEADER) + "its sound claims a sample rate of " +
                      (std::isfinite(*rate) && *rate < 1e15 ? number_text(static_cast<long long>(*rate)) : "?") +
                      " Hz.");
    }
}

void refuse_impossible_size(const Json& stream) {
    auto width = real_member(stream, "width"), height = real_member(stream, "height");
    if ((width && *width > LARGEST_SIDE) || (height && *height > LARGEST_SIDE)) {
        throw Failure("The file's picture is too large to work with (" +
                      number_text(static_cast<long long>(width.value_or(0))) + "\u00D7" +
                      number_text(static_cast<long long>(height.value_or(0))) + " pixels; at most " +
                      number_text(static_cast<long long>(LARGEST_SIDE)) + " on a side).");
    }
}
// "yuv420p10le" 10, "gray12be" 12, "p010le" 10; 8 for "yuv420p", "nv12",
// "rgb24" and anything else.
int pixel_bits(const std::string& pix_fmt) {
    std::string name = pix_fmt;
    if (name.size() > 2 && (name.compare(name.size() - 2, 2, "le") == 0 || name.compare(name.size() - 2, 2, "be") == 0)) {
        name.resize(name.size() - 2);
    } else {
        return 8;
    }
    size_t digits = name.find_last_not_of("0123456789") + 1;
    if (digits == 0 || digits == name.size()) return 8;
    int bits = std::atoi(name.c_str() + digits);
    // "p010" counts its bits with a leading zero; "rgb48" names the pixel.
    if (bits > 16) bits /= 3;
    return bits > 8 && bits <= 16 ? bits : 8;
}

// A side data value FFprobe writes as a fraction ("34000/50000") or a number.
std::optional<double> fraction_member(const Json& object, const char* key) {
    if (!object.contains(key)) return std::nullopt;
    if (object[key].is_number()) return object[key].get<double>();
    std::string text = text_member(object, key);
    auto slash = text.find('/');
    if (slash == std::string::npos) return read_real(text);
    auto num = read_real(text.substr(0, slash)), den = read_real(text.substr(slash + 1));
    if (!num || !den || !(*den > 0)) return std::nullopt;
    return *num / *den;
}

// The HDR10 metadata of a side data list (a stream's or a frame's) into
// `info`, in x264's notation.
void read_light_metadata(const Json& list, MediaInfo& info) {
    if (!list.is_array()) return;
    auto units = [](std::optional<double> value, double scale) -> std::optional<long long> {
        if (!value || !std::isfinite(*value) || *value < 0 || *value * scale > 4e9) return std::nullopt;
        return std::llround(*value * scale);
    };
    for (const Json& side : list) {
        const std::string type = text_member(side, "side_data_type");
        if (type == "Mastering display metadata" && info.mastering_display.empty()) {
            std::string text;
            const std::pair<const char*, const char*> points[] = {
                {"G", "green"}, {"B", "blue"}, {"R", "red"}, {"WP", "white_point"}};
            bool whole = true;
            for (const auto& [tag, name] : points) {
                auto x = units(fraction_member(side, (std::string(name) + "_x").c_str()), 50000);
                auto y = units(fraction_member(side, (std::string(name) + "_y").c_str()), 50000);
                whole = whole && x && y;
                if (whole) text += std::string(tag) + "(" + std::to_string(*x) + "," + std::to_string(*y) + ")";
            }
            auto high = units(fraction_member(side, "max_luminance"), 10000);
            auto low = units(fraction_member(side, "min_luminance"), 10000);
            if (whole && high && low && *high > 0) {
                info.mastering_display = text + "L(" + std::to_string(*high) + "," + std::to_string(*low) + ")";
            }
        }
        if (type == "Content light level metadata" && info.content_light.empty()) {
            auto most = units(fraction_member(side, "max_content"), 1);
            auto average = units(fraction_member(side, "max_average"), 1);
            if (most && average && *most <= 65535 && *average <= 65535) {
                info.content_light = std::to_string(*most) + "," + std::to_string(*average);
            }
        }
    }
}
}  // namespace

double picture_seconds(const MediaInfo& info) {
    return info.video_duration > 0 ? std::min(info.duration, info.video_duration) : info.duration;
}

MediaInfo probe(const fs::path& path) {
    RunResult result = run_ffmpeg({executable("ffprobe"), "-v", "error", "-protocol_whitelist", "file,pipe",
                            "-show_streams", "-show_format", "-of", "json", utf8_path(path)});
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
    bool picture_seen = false;
    int pq_picture = -1;  // the picture's stream index when its transfer is PQ
    for (size_t index = 0; index < doc["streams"].size(); ++index) {
        const Json& stream = doc["streams"][index];
        if (!stream.is_object() || !stream.contains("codec_type") || !stream["codec_type"].is_string()) continue;
        const auto& kind = stream["codec_type"].get_ref<const std::string&>();
        if (kind == "video" && attached_picture(stream) && info.cover < 0) {
            info.cover = static_cast<int>(index);
            info.cover_codec = text_member(stream, "codec_name");
        }
        // The picture is the first video stream that is no cover.
        if (kind == "video" && !attached_picture(stream) && !picture_seen) {
            picture_seen = true;
            refuse_impossible_size(stream);
            info.video_codec = text_member(stream, "codec_name");
            if (stream.contains("side_data_list") && stream["side_data_list"].is_array()) {
                for (const Json& side : stream["side_data_list"]) {
                    if (side.is_object() && side.contains("rotation") && side["rotation"].is_number()) {
                        info.rotation = side["rotation"].get<int>();
                    }
                }
            }
            info.picture_bits = pixel_bits(text_member(stream, "pix_fmt"));
            if (stream.contains("side_data_list")) read_light_metadata(stream["side_data_list"], info);
            if (text_member(stream, "color_transfer") == "smpte2084") pq_picture = static_cast<int>(index);
            info.empty_video = stated_empty(doc, stream);
            info.frame_rate = frame_rate_of(stream);
            auto length = real_member(stream, "duration");
            if (length && std::isfinite(*length) && *length > 0) info.video_duration = *length;
        }
        if (kind == "audio" && !info.audio) {
            refuse_impossible_rate(stream);
            info.sample_rate = stream_rate(stream);
            info.empty_audio = stated_empty(doc, stream);
            auto start = real_member(stream, "start_time");
            if (start && std::isfinite(*start) && *start > 0) info.audio_start = *start;
            if (stream.contains("channels") && stream["channels"].is_number_integer()) {
                info.channels = std::max(0, stream["channels"].get<int>());
            }
            info.channel_layout = text_member(stream, "channel_layout");
        }
        if (kind == "audio") info.audio = true;
        if (kind == "video") info.video = true;
    }
    info.cover_only = info.video && !picture_seen;
    // HEVC and AV1 carry HDR10's metadata in the picture itself (SEI, OBU
    // metadata), and a container need not repeat it: FFmpeg then has it only
    // on the decoded frames, so the first one is read.
    if (pq_picture >= 0 && info.mastering_display.empty() && info.content_light.empty()) {
        // A first frame that cannot be read leaves the file without the
        // metadata, not unreadable: the job decodes it and says so itself.
        RunResult frame;
        try {
            frame = run_ffmpeg({executable("ffprobe"), "-v", "error", "-protocol_whitelist", "file,pipe",
                                "-select_streams", std::to_string(pq_picture), "-read_intervals", "%+#1",
                                "-show_entries", "frame_side_data", "-of", "json", utf8_path(path)});
        } catch (const Failure&) {
            check();
        }
        Json frames = Json::parse(frame.out, nullptr, false);
        if (frames.is_object() && frames.contains("frames") && frames["frames"].is_array()) {
            for (const Json& each : frames["frames"]) {
                if (each.is_object() && each.contains("side_data_list")) read_light_metadata(each["side_data_list"], info);
            }
        }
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
    // libvpx's own speed (cpu-used 1, one thread per tile column) made a
    // 15-second 1080p clip take minutes; good quality at cpu-used 4 takes
    // less than half the CPU time, at an SSIM within 0.001, and row threading
    // spreads it over more cores (bench/convert vp9).
    if (format == "webm") {
        return {"-c:v", "libvpx-vp9", "-crf", "30", "-b:v", "0", "-deadline", "good", "-cpu-used", "4",
                "-row-mt", "1", "-c:a", "libopus"};
    }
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

void require_sound(const MediaInfo& info) {
    if (!info.audio) throw Failure(NO_AUDIO_TRACK);
    if (info.empty_audio) throw Failure(NO_SOUND);
}

std::string audio_codec(const std::string& format) {
    const Args row = codecs(format);
    for (size_t i = 0; i + 1 < row.size(); ++i) {
        if (row[i] == "-c:a") return row[i + 1];
    }
    return "";
}

namespace {

// The layouts an encoder files under their own name, and the one it is given
// for each channel count (the last serves every count beyond). An empty list
// takes every layout up to that many channels. Found by encoding each of
// FFmpeg's layouts: libopus refuses what its Vorbis channel order lacks
// ("5.1(side)", "4.0", "2.1"), AAC writes "5.1(side)" and "6.1" as an
// unknown layout, LAME has two channels at most and FLAC eight.
struct ChannelRule {
    const char* codec;
    std::set<std::string> takes;
    std::vector<const char*> standard;
};

const ChannelRule CHANNEL_RULES[] = {
    {"libmp3lame", {"mono", "stereo"}, {"mono", "stereo"}},
    {"libopus", {"mono", "stereo", "3.0", "quad", "5.0", "5.1", "6.1", "7.1"},
     {"mono", "stereo", "3.0", "quad", "5.0", "5.1", "6.1", "7.1"}},
    {"aac", {"mono", "stereo", "2.1", "3.0", "4.0", "quad", "quad(side)", "5.0", "5.1", "7.1"},
     {"mono", "stereo", "3.0", "quad", "5.0", "5.1", "5.1", "7.1"}},
    {"flac", {}, {"mono", "stereo", "3.0", "quad", "5.0", "5.1", "6.1", "7.1"}},
};

}  // namespace

Args channel_filters(const MediaInfo& info, const std::string& codec) {
    if (info.channels <= 0) return {};
    for (const ChannelRule& rule : CHANNEL_RULES) {
        if (codec != rule.codec) continue;
        const size_t count = static_cast<size_t>(info.channels);
        // FFmpeg guesses the usual layout of a count when a file names none;
        // past two channels that guess may not be one the encoder takes.
        const bool named = !info.channel_layout.empty() || count <= 2;
        if (count <= rule.standard.size() && named &&
            (rule.takes.empty() || info.channel_layout.empty() || rule.takes.count(info.channel_layout))) {
            return {};
        }
        return {std::string("aformat=channel_layouts=") + rule.standard[std::min(count, rule.standard.size()) - 1]};
    }
    return {};
}

void require_streams(const MediaInfo& info, const std::string& format) {
    if (is_audio_format(format)) {
        require_sound(info);
    } else if (!info.video) {
        throw Failure("Choose an audio format for an audio-only file.");
    } else if (info.empty_video) {
        throw Failure(NO_PICTURE);
    }
}

void check_result(const fs::path& file, bool sound_only) {
    const bool sound = sound_only || is_audio_format(suffix(file));
    bool readable = false;
    try {
        MediaInfo info = probe(file);
        readable = sound ? info.audio && !info.empty_audio : info.video && !info.empty_video;
    } catch (const Failure&) {
        check();
    }
    if (!readable) throw Failure(std::string(DAMAGED) + (sound ? "its sound" : "its picture") + " could not be read.");
}

namespace {

// The muxers that keep an attached picture as the file's cover: ID3 in MP3
// and AIFF, "covr" in MP4 and M4A, a picture block in FLAC. The others drop
// it (MOV) or cannot hold it at all (WAV, Ogg, WebM); AVI and Matroska
// would make it a video track of one frame. Matroska keeps a cover as an
// attachment instead (attaches_cover).
bool carries_cover(const std::string& format) {
    return format == "mp3" || format == "m4a" || format == "mp4" || format == "flac" || format == "aiff";
}

// PNG and JPEG pictures are copied as they are; any other kind is made a PNG,
// which every one of those muxers takes.
std::string cover_encoder(const MediaInfo& info) {
    return info.cover_codec == "png" || info.cover_codec == "mjpeg" ? "copy" : "png";
}

// The sound half of a codec row, for a file whose picture is only a cover.
// The compress action takes the lower bit rate of the audio format with the
// same encoder, since video formats have no compressed row of their own.
Args sound_codecs(const std::string& format, bool compress) {
    Args row = codecs(format);
    if (compress) {
        const std::string codec = audio_codec(format);
        for (const char* audio : {"m4a", "opus", "mp3"}) {
            if (audio_codec(audio) == codec) {
                Args lower = codecs(audio, true);
                for (size_t i = 0; i + 1 < row.size(); i += 2) {
                    if (row[i] == "-movflags") lower.insert(lower.end(), {row[i], row[i + 1]});
                }
                return lower;
            }
        }
    }
    Args kept;
    for (size_t i = 0; i + 1 < row.size(); i += 2) {
        if (row[i] == "-c:a" || row[i] == "-b:a" || row[i] == "-movflags") kept.insert(kept.end(), {row[i], row[i + 1]});
    }
    return kept;
}

}  // namespace

bool picture_fits(const MediaInfo& info, const std::string& format) {
    if (!info.video || info.cover_only || is_audio_format(format)) return false;
    // The lossless intermediate asks for FFV1, an editing format.
    if (LOSSLESS_INTERMEDIATE && format == "mkv") return info.video_codec == "ffv1";
    static const std::map<std::string, std::set<std::string>> HOLDS{
        {"mp4", {"h264", "hevc", "mpeg4", "av1", "vp9"}},
        {"mov", {"h264", "hevc", "mpeg4", "prores", "mjpeg"}},
        {"mkv", {"h264", "hevc", "mpeg4", "vp8", "vp9", "av1", "mpeg1video", "mpeg2video", "ffv1", "prores", "mjpeg",
                 "theora"}},
        {"webm", {"vp8", "vp9", "av1"}},
        {"avi", {"mpeg4", "mjpeg"}},
    };
    // Encoding turns the picture itself; a copy keeps the rotation only as
    // MP4 and MOV keep it, beside the stream. Matroska and AVI would show
    // it unturned.
    if (info.rotation % 360 != 0 && format != "mp4" && format != "mov") return false;
    auto found = HOLDS.find(format);
    return found != HOLDS.end() && found->second.count(info.video_codec) > 0;
}

Args picture_copy_codecs(const MediaInfo& info, const std::string& format) {
    Args args{"-c:v", "copy"};
    // FFmpeg files HEVC in MP4 under the tag that Apple's players refuse.
    if (info.video_codec == "hevc" && (format == "mp4" || format == "mov")) args.insert(args.end(), {"-tag:v", "hvc1"});
    Args sound = sound_codecs(format, false);
    args.insert(args.end(), sound.begin(), sound.end());
    return args;
}

bool attaches_cover(const MediaInfo& info, const std::string& format) {
    return format == "mkv" && info.cover >= 0 && info.cover_only;
}

void run_encode(const Args& args, const fs::path& source, const MediaInfo& info, const std::string& format,
                const fs::path& out) {
    run_with_cover(args, source, info, format, out, "Saving copy", info.duration);
}

void run_with_cover(const Args& args, const fs::path& source, const MediaInfo& info, const std::string& format,
                    const fs::path& out, const std::string& label, double duration,
                    const std::optional<fs::path>& cwd) {
    if (!attaches_cover(info, format)) {
        ff(args, out, label, duration, cwd);
        return;
    }
    // FFmpeg attaches files only, so the cover is taken out of the source
    // first, into a file beside the output that lives as long as this step.
    const bool jpeg = info.cover_codec == "mjpeg";
    const std::string kind = jpeg ? "jpg" : "png";
    ScratchPath picture(out.parent_path() / os_path("." + utf8_path(out.filename()) + ".cover." + kind));
    Args take = inp(source);
    take.insert(take.end(), {"-map", "0:" + std::to_string(info.cover), "-frames:v", "1", "-c:v",
                             cover_encoder(info), "-f", "image2"});
    ff(take, picture.path, "", 0);
    Args full = args;
    // "cover" is the name Matroska players look for.
    full.insert(full.end(), {"-attach", utf8_path(picture.path), "-metadata:s:t",
                             std::string("mimetype=image/") + (jpeg ? "jpeg" : "png"), "-metadata:s:t",
                             "filename=cover." + kind});
    ff(full, out, label, duration, cwd);
}

Args cover_arguments(const MediaInfo& info, const std::string& format, int input) {
    if (info.cover < 0 || !carries_cover(format)) return {};
    Args args{"-map", std::to_string(input) + ":" + std::to_string(info.cover), "-c:v", cover_encoder(info),
              "-disposition:v:0", "attached_pic"};
    if (format == "aiff") args.insert(args.end(), {"-write_id3v2", "1"});
    return args;
}

std::string picture_stream(const MediaInfo& info) {
    // With a cover beside the film, "V" takes the first video stream that is
    // not an attached picture; files without one keep the plain form.
    return info.cover >= 0 ? "0:V:0" : "0:v:0";
}

Args frame_timing(const std::string& format, bool retimed) {
    Args args{"-fps_mode", "vfr"};
    // The encoder's clock is by default one tick per frame at the stream's
    // nominal rate, which moves frames that fall between its ticks; the
    // source's own clock keeps every frame where it was. x264 times its
    // frames by their timestamps; libvpx takes each frame to last one tick,
    // so on a millisecond clock VP9's rate control spends a twenty-fifth of
    // its budget, and AVI (MPEG-4 Part 2) counts in frame periods.
    const bool x264 = format == "mp4" || format == "mov" || format == "mkv";
    if (!retimed && x264) args.insert(args.end(), {"-enc_time_base", "-1"});
    return args;
}

Args picture_format(const MediaInfo& info, const std::string& encoder) {
    const int bits = info.picture_bits;
    std::string pixels = "yuv420p";
    if (bits > 8) {
        if (encoder == "libx264") pixels = "yuv420p10le";
        if (encoder == "libvpx-vp9") pixels = bits > 10 ? "yuv420p12le" : "yuv420p10le";
        if (encoder == "ffv1") pixels = bits > 12 ? "yuv420p16le" : bits > 10 ? "yuv420p12le" : "yuv420p10le";
    }
    Args args{"-pix_fmt", pixels};
    // FFmpeg hands the colour tags on to every encoder, and a container's
    // own HDR10 boxes from the source's to the output's, but x264 writes the
    // metadata into its picture only when told (libx264 takes no frame side
    // data), and a source whose HEVC picture alone carries it has no boxes.
    if (encoder == "libx264") {
        Args params;
        if (!info.mastering_display.empty()) params.push_back("mastering-display=" + info.mastering_display);
        if (!info.content_light.empty()) params.push_back("cll=" + info.content_light);
        if (!params.empty()) args.insert(args.end(), {"-x264-params", join(params, ":")});
    }
    return args;
}

Args encode_arguments(const fs::path& source, const MediaInfo& info, const std::string& format,
                      const Args& af, const Args& vf, const Args& extra, bool compress, bool keep_picture) {
    require_streams(info, format);
    Args args = inp(source);
    args.insert(args.end(), extra.begin(), extra.end());
    // Sound with a cover goes into a video format as sound with its cover
    // (where the format keeps one), not as a film of one frame.
    const bool sound_only = is_audio_format(format) || info.cover_only;
    const bool copy = keep_picture && vf.empty() && picture_fits(info, format);
    const std::string picture = picture_stream(info);
    if (sound_only) {
        require_sound(info);
        args.insert(args.end(), {"-map", "0:a:0"});
        Args cover = cover_arguments(info, format);
        if (cover.empty()) cover = {"-vn"};
        args.insert(args.end(), cover.begin(), cover.end());
    } else if (copy) {
        // The picture as it was: no scale, so odd sizes stay, and its
        // rotation and timing travel with the stream.
        args.insert(args.end(), {"-map", picture, "-map", "0:a:0?"});
    } else {
        Args chain = vf;
        chain.push_back(EVEN_SCALE);
        args.insert(args.end(), {"-map", picture, "-map", "0:a:0?", "-vf", join(chain, ",")});
        Args row = codecs(format, compress);
        auto encoder = std::find(row.begin(), row.end(), "-c:v");
        Args pixels = picture_format(info, encoder != row.end() && encoder + 1 != row.end() ? *(encoder + 1) : "");
        Args timing = frame_timing(format, !vf.empty());
        args.insert(args.end(), pixels.begin(), pixels.end());
        args.insert(args.end(), timing.begin(), timing.end());
    }
    Args sound = af;
    if (std::find(extra.begin(), extra.end(), "-an") == extra.end()) {
        Args layout = channel_filters(info, audio_codec(format));
        sound.insert(sound.end(), layout.begin(), layout.end());
    }
    if (!sound.empty()) args.insert(args.end(), {"-af", join(sound, ",")});
    Args codec = copy                                          ? picture_copy_codecs(info, format)
                 : is_audio_format(format) || !info.cover_only ? codecs(format, compress)
                                                               : sound_codecs(format, compress);
    args.insert(args.end(), codec.begin(), codec.end());
    return args;
}

void encode(const fs::path& source, const fs::path& out, const MediaInfo& info, const std::string& format,
            const Args& af, const Args& vf, const Args& extra, bool compress, bool keep_picture) {
    run_encode(encode_arguments(source, info, format, af, vf, extra, compress, keep_picture), source, info, format,
               out);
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
