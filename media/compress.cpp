// Size-targeted two-pass video compression: a byte budget becomes an average
// bit rate, because a quality setting cannot promise that an already
// compressed source comes out smaller.
#include <algorithm>
#include <cmath>
#include <system_error>

#include "media/media.h"

namespace ravik {

namespace {

inline const char* const TOO_SMALL = "This file is already too small for this compression target. Try converting instead.";
inline const char* const NOT_SMALLER = "Could not reach a useful smaller size for this file. The original has been kept.";

// Pass 1 writes nothing but its statistics; the null muxer opens no file, so
// "-n" does not object to the null device existing.
inline const char* const NULL_DEVICE = "/dev/null";

struct Encoder {
    Args video;
    std::string audio;
    Args container;
};

Encoder encoder_for(const std::string& fmt) {
    // Row threading keeps more cores busy than tile columns alone, at the
    // same size and SSIM (bench/compress webm).
    if (fmt == "webm") {
        return {{"-c:v", "libvpx-vp9", "-deadline", "good", "-cpu-used", "2", "-row-mt", "1"}, "libopus", {}};
    }
    if (fmt == "avi") return {{"-c:v", "mpeg4"}, "libmp3lame", {}};
    Args x264{"-c:v", "libx264", "-preset", "medium"};
    if (fmt == "mp4" || fmt == "mov") return {x264, "aac", {"-movflags", "+faststart"}};
    return {x264, "aac", {}};
}

double target_bytes(double reference, double percent) { return reference * percent / 100; }

double file_bytes(const fs::path& path) {
    FileFacts facts;
    if (int error = look_at(path, facts); error != 0) {
        throw Failure(os_message("Could not read the size of " + utf8_path(path), error));
    }
    return static_cast<double>(facts.size);
}

}  // namespace

Rates compress_rates(double reference, double percent, double duration, bool audio) {
    double target = target_bytes(reference, percent);
    double budget = ((target * 8) / duration) * 0.96;
    Rates rates;
    if (audio) rates.audio = static_cast<long long>(std::clamp(budget * 0.18, 32000.0, 96000.0));
    double video = std::trunc(budget - static_cast<double>(rates.audio));
    if (!(video >= 12000)) throw Failure(TOO_SMALL);
    // A budget beyond any real encoder still has to fit the integer.
    rates.video = static_cast<long long>(std::min(video, 9.0e18));
    return rates;
}

bool size_in_window(double size, double reference, double target) {
    return !(size >= reference * 0.9 || size > target * 1.12);
}

Args compress_pass_arguments(int pass, const fs::path& source, const MediaInfo& info, const std::string& fmt,
                             const fs::path& work, const Rates& rates) {
    Encoder encoder = encoder_for(fmt);
    Args video = encoder.video;
    video.insert(video.end(), {"-b:v", number_text(rates.video)});
    Args pixels = picture_format(info, encoder.video[1]);
    video.insert(video.end(), pixels.begin(), pixels.end());
    video.insert(video.end(), {"-vf", EVEN_SCALE, "-passlogfile", utf8_path(work / "video-pass")});
    // Both passes must see the same frames, or the encoder rejects its own
    // statistics: the null muxer of pass 1 would pass every frame on, while
    // MP4 and MOV would repeat frames up to a constant rate. Each frame at
    // its own time also leaves a screen recording's budget to the frames it
    // has, rather than to copies of them.
    Args timing = frame_timing(fmt);
    video.insert(video.end(), timing.begin(), timing.end());

    Args args = inp(source);
    if (pass == 1) {
        args.insert(args.end(), {"-map", "0:v:0"});
        args.insert(args.end(), video.begin(), video.end());
        args.insert(args.end(), {"-pass", "1", "-an", "-f", "null"});
        return args;
    }
    args.insert(args.end(), {"-map", "0:v:0", "-map", "0:a:0?"});
    args.insert(args.end(), video.begin(), video.end());
    args.insert(args.end(), {"-pass", "2"});
    if (info.audio) {
        Args layout = channel_filters(info, encoder.audio);
        if (!layout.empty()) args.insert(args.end(), {"-af", layout[0]});
        args.insert(args.end(), {"-c:a", encoder.audio, "-b:a", number_text(rates.audio)});
    } else {
        args.push_back("-an");
    }
    args.insert(args.end(), encoder.container.begin(), encoder.container.end());
    return args;
}

void compress_video(const fs::path& source, const fs::path& out, const MediaInfo& info, const std::string& fmt,
                    const fs::path& work, double percent, std::optional<double> source_bytes) {
    double reference = source_bytes ? *source_bytes : file_bytes(source);
    Rates rates = compress_rates(reference, percent, info.duration, info.audio);

    ff(compress_pass_arguments(1, source, info, fmt, work, rates), NULL_DEVICE, "Analyzing video (1 of 2)",
       info.duration);
    ff(compress_pass_arguments(2, source, info, fmt, work, rates), out, "Compressing video (2 of 2)",
       info.duration);

    if (!size_in_window(file_bytes(out), reference, target_bytes(reference, percent))) throw Failure(NOT_SMALLER);
}

}  // namespace ravik
