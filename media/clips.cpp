#include "media/clips.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace ravik {

namespace {

#ifdef _WIN32
const char* const LINE_END = "\r\n";
#else
const char* const LINE_END = "\n";
#endif

// The audio half of the format's codec row; the video is copied.
Args join_codecs(const std::string& fmt) {
    Args row = codecs(fmt);
    Args kept;
    if (!is_audio_format(fmt)) kept = {"-c:v", "copy"};
    for (size_t i = 0; i + 1 < row.size(); i += 2) {
        if (row[i] == "-c:a" || row[i] == "-b:a" || row[i] == "-movflags") {
            kept.push_back(row[i]);
            kept.push_back(row[i + 1]);
        }
    }
    return kept;
}


}  // namespace

std::string clip_name(size_t index, const std::string& fmt) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "clip-%05zu.", index);
    return digits + fmt;
}

std::string join_list(const std::vector<fs::path>& clips) {
    std::string text;
    for (const auto& clip : clips) text += "file '" + clip.filename().string() + "'" + LINE_END;
    return text;
}

// Each clip is a file of its own encode, so its sound starts with the audio
// encoder's priming samples and ends padded to a whole audio frame, and its
// picture ends on a whole video frame. Copied as they are, the primings of
// every clip after the first are played as sound and the small gaps between
// the clips' sound are closed up, so the sound runs ahead of the picture by
// a few hundredths of a second per clip. So only the picture is copied; the
// sound is decoded (the demuxer drops each clip's priming and padding) and
// encoded once more. With a picture it is laid on the clips' timestamps:
// gaps filled with silence, overlaps cut, so it stays on its picture across
// any number of joins. Without one it is simply played back to back, since
// the durations that the demuxer reports for compressed audio clips (MP3
// counts its padding) would otherwise open gaps between them.
Args join_arguments(const fs::path& list, const std::string& fmt) {
    Args args{"-protocol_whitelist", "file,pipe", "-f", "concat", "-safe", "1", "-i", list.string()};
    if (!is_audio_format(fmt)) args.insert(args.end(), {"-af", JOIN_AUDIO_FILTER});
    Args codec = join_codecs(fmt);
    args.insert(args.end(), codec.begin(), codec.end());
    return args;
}

void join_clips(const std::vector<fs::path>& clips, const fs::path& out, const fs::path& work) {
    fs::path list = work / "join.txt";
    write_text_file(list, join_list(clips));
    ff(join_arguments(list, suffix(out)), out, "Joining clips", 0, work);
}

Args segment_arguments(const Region& region) {
    return {"-ss", start_text(region), "-t", number_text(region.end - region.start)};
}

void render_segments(const fs::path& source, const std::vector<Region>& segments, const MediaInfo& info,
                     const std::string& fmt, const fs::path& out, const fs::path& work) {
    std::vector<fs::path> clips;
    const size_t n = segments.size();
    for (size_t i = 0; i < n; ++i) {
        fs::path clip = work / clip_name(i, fmt);
        encode(source, clip, info, fmt, {}, {}, segment_arguments(segments[i]));
        clips.push_back(clip);
        status("Shortening pauses \u00B7 " + std::to_string(i + 1) + "/" + std::to_string(n),
               static_cast<double>(i + 1) / static_cast<double>(n));
    }
    join_clips(clips, out, work);
}

Args merge_clip_arguments(const fs::path& input, const MediaInfo& info, const std::string& fmt) {
    if (is_audio_format(fmt)) return encode_arguments(input, info, fmt, {}, {}, {"-ar", "48000", "-ac", "2"});
    if (!info.video) throw Failure("All inputs must be videos when merging to video.");
    Args args = inp(input);
    if (!info.audio) args.insert(args.end(), {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"});
    args.insert(args.end(), {"-map", "0:v:0", "-map", info.audio ? "0:a:0" : "1:a:0"});
    args.insert(args.end(), {"-t", number_text(info.duration)});
    args.insert(args.end(), {"-vf", MERGE_VIDEO_FILTER});
    args.insert(args.end(), {"-pix_fmt", "yuv420p", "-ar", "48000", "-ac", "2"});
    Args codec = codecs(fmt);
    args.insert(args.end(), codec.begin(), codec.end());
    return args;
}

void merge_files(const std::vector<fs::path>& group, const std::string& fmt, const fs::path& out,
                 const fs::path& work) {
    std::vector<fs::path> clips;
    for (size_t i = 0; i < group.size(); ++i) {
        MediaInfo info = probe(group[i]);
        fs::path clip = work / clip_name(i, fmt);
        Args args = merge_clip_arguments(group[i], info, fmt);
        if (is_audio_format(fmt)) {
            ff(args, clip, "Saving copy", info.duration);
        } else {
            ff(args, clip, "Preparing merge", info.duration);
        }
        clips.push_back(clip);
    }
    join_clips(clips, out, work);
}

}  // namespace ravik
