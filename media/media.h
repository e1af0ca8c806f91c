// The media toolchain: locating and running ffmpeg/ffprobe, probing, the
// format sets and codec table, encoding, PCM extraction, size-targeted
// compression, and joining, rendering and merging clips.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frame/frame.h"

namespace ravik {

using Args = std::vector<std::string>;

// Suffixes without the dot, lower case.
extern const std::set<std::string> AUDIO;
extern const std::set<std::string> VIDEO;
extern const std::set<std::string> TEXT;
extern const std::set<std::string> FORMATS;

bool is_audio_format(const std::string& format);
// The part after the last dot, lower case, when that dot is neither the
// first nor the last character of the name; "" otherwise.
std::string suffix(const fs::path& path);
// The name without that dot and suffix, or the whole name.
std::string stem(const fs::path& path);

// Path of "ffmpeg" or "ffprobe", looked up anew on every call: beside the
// engine, then on the search path. locate() gives "" for a missing one,
// executable() fails with the message to reinstall.
std::string locate(const std::string& name);
std::string executable(const std::string& name);

struct RunResult {
    std::string out;  // standard output, UTF-8 with invalid bytes replaced
    std::string err;  // standard error, likewise
};

// Told FFmpeg's output time in seconds at every "out_time_us=" line that
// carries a number, after that line's progress report.
using OutputTime = std::function<void(double seconds)>;

// Runs one child process to its end under the cancellation rules. With a
// duration, "out_time_us=" lines become progress fractions of it. `keep`
// false drops standard output as it is read (for runs whose output is only
// progress) and returns no standard error either, so memory does not grow
// with the length of the run. A failure reads only the end of standard error.
RunResult run(const Args& args, const std::optional<std::string>& label = std::nullopt,
              double duration = 0, const std::optional<fs::path>& cwd = std::nullopt,
              bool keep = true, const OutputTime& watch = {});

// run() for ffmpeg and ffprobe: a failure with diagnostics reads
// TOOL_FAILED followed by their last line, not the whole log.
inline const char* const TOOL_FAILED = "Could not process this file; it may be damaged. FFmpeg said: ";
RunResult run_ffmpeg(const Args& args, const std::optional<std::string>& label = std::nullopt,
                     double duration = 0, const std::optional<fs::path>& cwd = std::nullopt,
                     bool keep = true, const OutputTime& watch = {});

Args inp(const fs::path& path);
// `text` as the value of one option of a filter inside a filter graph
// ("-vf"): escaped once for the option (\ ' :) and once more for the graph
// (\ ' [ ] , ;), so that a Windows path with its drive colon and
// backslashes arrives whole.
std::string filter_value(const std::string& text);
// The whole ffmpeg command line that ff() runs.
Args ff_command(const Args& args, const fs::path& out);
void ff(const Args& args, const fs::path& out, const std::string& label = "Saving copy",
        double duration = 0, const std::optional<fs::path>& cwd = std::nullopt, const OutputTime& watch = {});

// Sample rates and picture sides beyond any recording's, which probe()
// refuses.
inline constexpr double LOWEST_RATE = 1000;
inline constexpr double HIGHEST_RATE = 768000;
inline constexpr double LARGEST_SIDE = 16384;
inline const char* const DAMAGED_HEADER = "The file is damaged: ";
MediaInfo probe(const fs::path& path);
// How long the picture lasts: its stream's own length, taken from its index,
// where the probe gives one and it is shorter than the file's header says.
double picture_seconds(const MediaInfo& info);

Args codecs(const std::string& format, bool compress = false);

inline const char* const NO_AUDIO_TRACK = "This file has no audio track.";
inline const char* const NO_SOUND = "The file has no sound to work with.";
inline const char* const NO_PICTURE = "The file has no picture to work with.";
inline const char* const DAMAGED = "The file is damaged or incomplete: ";
// Fails unless the source has an audio stream with something in it.
void require_sound(const MediaInfo& info);
// The audio encoder of the format's codec row ("libopus"), "" for none.
std::string audio_codec(const std::string& format);
// What the sound needs before `codec` (an audio encoder) takes it: nothing
// when the encoder carries its channels as they are; otherwise a layout of
// the same channel count that the encoder names properly ("5.1(side)"
// becomes "5.1", whose surround channels FFmpeg's mixer fills from the side
// ones), and for more channels than it carries, a real downmix (MP3:
// stereo with centre and surround mixed in, never channels dropped).
Args channel_filters(const MediaInfo& info, const std::string& codec);

// Fails as encode() does when the source lacks the stream kind the format
// needs, or holds nothing in it: sound for an audio format, a picture for
// any other.
void require_streams(const MediaInfo& info, const std::string& format);
// Fails unless `file`, a result just made, can be read, lasts, and holds the
// stream its format promises. One probe, no decoding: a source that is cut
// short or empty where its header says otherwise shows here as a result
// that holds nothing.
// `sound_only`: the source is sound with a cover, so a video format's
// result holds sound (and at most the cover) too.
void check_result(const fs::path& file, bool sound_only = false);
// What keeps the source's cover in an output of `format`: the attached
// picture mapped and marked as one, where the format's muxer keeps covers;
// nothing otherwise, or when the source has none. `input`: the source's
// place among the command's inputs, for a result whose sound comes from
// another input (cleaned, cut or joined).
Args cover_arguments(const MediaInfo& info, const std::string& format, int input = 0);
// Whether an output of `format` keeps the source's cover as an attachment
// (Matroska), a file of its own beside the sound rather than a stream.
bool attaches_cover(const MediaInfo& info, const std::string& format);
// Runs `args`, an encode of `source` into `out` in `format` as
// encode_arguments() builds it, labelled "Saving copy" against the source's
// duration. Where the format keeps the source's cover as an attachment, the
// cover is taken out of the source into a scratch file beside `out` first
// and attached; the scratch file is gone when this returns.
void run_encode(const Args& args, const fs::path& source, const MediaInfo& info, const std::string& format,
                const fs::path& out);
// ff() of `args`, a result of `format` that keeps the cover of `source`
// (probed as `info`) as cover_arguments() maps it, or, where the format
// keeps covers as attachments, with the cover attached as run_encode()
// does.
void run_with_cover(const Args& args, const fs::path& source, const MediaInfo& info, const std::string& format,
                    const fs::path& out, const std::string& label, double duration,
                    const std::optional<fs::path>& cwd = std::nullopt);
// Whether an output of `format` can carry the source's picture as it is,
// packets copied: a film whose codec the container holds (and, for the
// lossless intermediate, is FFV1 already).
bool picture_fits(const MediaInfo& info, const std::string& format);
// The -map specifier of the source's picture, the first video stream that
// is no cover.
std::string picture_stream(const MediaInfo& info);
// The codec row of `format` with the picture copied: "-c:v" "copy" and the
// row's sound and container arguments.
Args picture_copy_codecs(const MediaInfo& info, const std::string& format);
// What keeps the picture's frames at their own times in an output of a video
// `format`: each frame passed on as it comes rather than repeated up to a
// constant rate (FFmpeg's choice for MP4 and MOV, which doubles the frames of
// a screen recording). `retimed`: the caller's filters move the frames, so
// the source's clock no longer fits them. H.264 outputs keep the source's
// clock; WebM and AVI count in frame periods of the source's nominal rate
// (AVI leaves out the periods without a frame, as FFmpeg does by default).
Args frame_timing(const std::string& format, bool retimed = false);
// The pixel format an encode with the video encoder `encoder` writes, and for
// x264 the source's HDR10 metadata: the source's bit depth where the encoder
// takes it (x264 up to 10 bits, VP9 up to 12 as its profile 2, FFV1 up to
// 16), 8-bit 4:2:0 otherwise. An 8-bit source gets "-pix_fmt" "yuv420p".
Args picture_format(const MediaInfo& info, const std::string& encoder);
// The arguments encode() hands to ff(); checks the stream kinds first.
// `keep_picture`: only the sound changes, so a picture that fits the format
// is copied rather than encoded once more (each encode loses quality).
Args encode_arguments(const fs::path& source, const MediaInfo& info, const std::string& format,
                      const Args& af = {}, const Args& vf = {}, const Args& extra = {},
                      bool compress = false, bool keep_picture = false);
void encode(const fs::path& source, const fs::path& out, const MediaInfo& info,
            const std::string& format, const Args& af = {}, const Args& vf = {},
            const Args& extra = {}, bool compress = false, bool keep_picture = false);

void pcm(const fs::path& source, const fs::path& out, int rate = 16000);

inline const char* const EVEN_SCALE = "scale=trunc(iw/2)*2:trunc(ih/2)*2";

// Size-targeted two-pass video compression.
struct Rates {
    long long video = 0;  // bits per second
    long long audio = 0;  // 0 when the source has no audio
};
// The bit budget; fails when too small for any video.
Rates compress_rates(double reference, double percent, double duration, bool audio);
// The size window of a finished file: at least 10 % saved against the
// reference and at most 12 % over the target.
bool size_in_window(double size, double reference, double target);
Args compress_pass_arguments(int pass, const fs::path& source, const MediaInfo& info,
                             const std::string& fmt, const fs::path& work, const Rates& rates);
void compress_video(const fs::path& source, const fs::path& out, const MediaInfo& info,
                    const std::string& fmt, const fs::path& work, double percent,
                    std::optional<double> source_bytes);

// A kept time range in seconds. A start clamped to the beginning of the file
// is the whole number 0 and is written "0" rather than "0.0".
struct Region {
    double start = 0;
    double end = 0;
    bool start_at_zero = false;
};
std::string start_text(const Region& region);

// A file whose cover a result made of other sound carries, and its probe.
struct CoverSource {
    fs::path file;
    MediaInfo info;
};
// The clips joined into `out`; with `cover`, the result keeps that file's
// cover where its format keeps one (the clips themselves carry none).
void join_clips(const std::vector<fs::path>& clips, const fs::path& out, const fs::path& work,
                const std::optional<CoverSource>& cover = std::nullopt);
// Renders the regions of `source` in order and joins them into `out`,
// reporting "Shortening pauses" with the count as each region is done.
void render_segments(const fs::path& source, const std::vector<Region>& segments,
                     const MediaInfo& info, const std::string& fmt, const fs::path& out,
                     const fs::path& work);
void merge_files(const std::vector<fs::path>& group, const std::string& fmt, const fs::path& out,
                 const fs::path& work);

}  // namespace ravik
