#include "media/clips.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace ravik {

namespace {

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
    for (const auto& clip : clips) text += "file '" + utf8_path(clip.filename()) + "'" + line_separator();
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
Args join_arguments(const fs::path& list, const std::string& fmt, const std::optional<CoverSource>& cover) {
    Args args{"-protocol_whitelist", "file,pipe", "-f", "concat", "-safe", "1", "-i", utf8_path(list)};
    // The cover comes packet for packet from the file it belongs to, a
    // second input, beside the joined sound.
    const Args picture = cover ? cover_arguments(cover->info, fmt, 1) : Args{};
    if (!picture.empty()) {
        Args input = inp(cover->file);
        args.insert(args.end(), input.begin(), input.end());
    }
    if (!is_audio_format(fmt)) args.insert(args.end(), {"-af", JOIN_AUDIO_FILTER});
    Args codec = join_codecs(fmt);
    args.insert(args.end(), codec.begin(), codec.end());
    // After the row, whose "-c:v copy" would otherwise be the cover's codec.
    if (!picture.empty()) {
        args.insert(args.end(), {"-map", "0:a:0"});
        args.insert(args.end(), picture.begin(), picture.end());
    }
    return args;
}

void join_clips(const std::vector<fs::path>& clips, const fs::path& out, const fs::path& work,
                const std::optional<CoverSource>& cover) {
    fs::path list = work / "join.txt";
    write_text_file(list, join_list(clips));
    const std::string fmt = suffix(out);
    const Args args = join_arguments(list, fmt, cover);
    if (cover) {
        run_with_cover(args, cover->file, cover->info, fmt, out, "Joining clips", 0, work);
    } else {
        ff(args, out, "Joining clips", 0, work);
    }
}

Args segment_arguments(const Region& region) {
    return {"-ss", start_text(region), "-t", number_text(region.end - region.start)};
}

// Cutting a region behind the input makes FFmpeg decode the source from its
// start, which for a long recording with many pauses costs the square of its
// length; one run per region pays a process start, a seek and an encoder
// warm-up for each region. So a run seeks to one window, from the first
// region of a batch to its last, and its filter graph cuts the regions out of
// it. The batches are bounded because FFmpeg looks through every filter of a
// graph for each step it takes: one graph over all regions of an hour would
// again cost the square of the length.
std::vector<std::vector<Region>> render_batches(const std::vector<Region>& segments) {
    std::vector<std::vector<Region>> batches;
    for (size_t i = 0; i < segments.size(); i += BATCH_REGIONS) {
        const size_t end = std::min(segments.size(), i + BATCH_REGIONS);
        batches.emplace_back(segments.begin() + static_cast<long>(i), segments.begin() + static_cast<long>(end));
    }
    return batches;
}

std::string clip_format(const std::string& fmt) {
    if (fmt == "mp4" || fmt == "mov") return "mov";
    if (fmt == "webm") return "mkv";
    if (is_audio_format(fmt) && fmt != "wav" && fmt != "aiff" && fmt != "flac") return "wav";
    return fmt;
}

namespace {

// The clips' codecs: the picture as the result has it, the sound as it is
// when the result's sound is lossless and otherwise as decoded, in floats, so
// that the join encodes it once, with no encoder priming between regions.
// The result's container flags are the join's business.
Args clip_codecs(const std::string& fmt) {
    const Args row = codecs(fmt);
    if (is_audio_format(fmt) && clip_format(fmt) == fmt) return row;
    Args kept;
    std::string sound = "pcm_f32le";
    for (size_t i = 0; i + 1 < row.size(); i += 2) {
        if (row[i] == "-c:a" && row[i + 1].rfind("pcm_", 0) == 0) sound = row[i + 1];
        if (row[i] == "-c:a" || row[i] == "-b:a" || row[i] == "-movflags") continue;
        kept.push_back(row[i]);
        kept.push_back(row[i + 1]);
    }
    kept.insert(kept.end(), {"-c:a", sound});
    return kept;
}

}  // namespace

// The segment filters split a stream at the given times without copying a
// frame to every region, and the sound at the very sample. Each region's
// picture keeps its offset from the region's start (frames need not fall on
// it); its sound starts at it. The pieces between the regions are dropped.
// The sound is split by counting its samples from the first, so it is laid
// on its timeline first: a stream that starts after the window does, or has
// gaps, would otherwise be cut early.
std::string batch_graph(const std::vector<Region>& batch, bool video, bool audio, const Args& sound) {
    const double origin = batch.front().start;
    const size_t n = batch.size();
    auto at = [&](double seconds) { return number_text(seconds - origin); };
    std::string points;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (i > 0) points += "|";
        points += at(batch[i].end) + "|" + at(batch[i + 1].start);
    }
    std::string graph;
    auto stream = [&](const std::string& kind) {
        const bool picture = kind == "v";
        std::string input = picture ? "[0:v:0]" : std::string("[0:a:0]") + JOIN_AUDIO_FILTER + ",";
        if (!picture) {
            for (const std::string& filter : sound) input += filter + ",";
        }
        auto piece = [&](size_t j) { return "[" + kind + "p" + std::to_string(j) + "]"; };
        if (n > 1) {
            graph += input + (picture ? "segment" : "asegment") + "=timestamps=" + points;
            for (size_t j = 0; j < 2 * n - 1; ++j) graph += piece(j);
            graph += ";";
            for (size_t j = 1; j < 2 * n - 1; j += 2) graph += piece(j) + (picture ? "nullsink;" : "anullsink;");
        }
        for (size_t i = 0; i < n; ++i) {
            graph += n > 1 ? piece(2 * i) : input;
            graph += picture ? "setpts=PTS-" + at(batch[i].start) + "/TB" : std::string("asetpts=PTS-STARTPTS");
            graph += "[" + kind + "k" + std::to_string(i) + "];";
        }
    };
    if (video) stream("v");
    if (audio) stream("a");
    for (size_t i = 0; i < n; ++i) {
        if (video) graph += "[vk" + std::to_string(i) + "]";
        if (audio) graph += "[ak" + std::to_string(i) + "]";
    }
    graph += "concat=n=" + std::to_string(n) + ":v=" + (video ? "1" : "0") + ":a=" + (audio ? "1" : "0");
    if (video) graph += "[vc]";
    if (audio) graph += "[a]";
    if (video) graph += std::string(";[vc]") + EVEN_SCALE + "[v]";
    return graph;
}

Args batch_arguments(const fs::path& source, const std::vector<Region>& batch, const MediaInfo& info,
                     const std::string& fmt) {
    require_streams(info, fmt);
    // A cover is left out of the clips: the regions are sound, and the
    // join puts the cover back.
    const bool video = !is_audio_format(fmt) && !info.cover_only;
    const bool audio = !video || info.audio;
    Args args = segment_arguments({batch.front().start, batch.back().end, batch.front().start_at_zero});
    Args input = inp(source);
    args.insert(args.end(), input.begin(), input.end());
    // The clips carry the sound as the result's encoder takes it, so that
    // the join encodes it as it is.
    args.insert(args.end(), {"-filter_complex", batch_graph(batch, video, audio, channel_filters(info, audio_codec(fmt)))});
    if (video) args.insert(args.end(), {"-map", "[v]"});
    if (audio) args.insert(args.end(), {"-map", "[a]"});
    if (video) args.insert(args.end(), {"-pix_fmt", "yuv420p"});
    Args codec = clip_codecs(fmt);
    args.insert(args.end(), codec.begin(), codec.end());
    return args;
}

void render_segments(const fs::path& source, const std::vector<Region>& segments, const MediaInfo& info,
                     const std::string& fmt, const fs::path& out, const fs::path& work) {
    require_streams(info, fmt);
    const size_t n = segments.size();
    size_t done = 0;
    auto region_done = [&] {
        ++done;
        status("Shortening pauses \u00B7 " + std::to_string(done) + "/" + std::to_string(n),
               static_cast<double>(done) / static_cast<double>(n));
    };
    std::vector<fs::path> clips;
    for (const std::vector<Region>& batch : render_batches(segments)) {
        const fs::path clip = work / clip_name(clips.size(), clip_format(fmt));
        // Where each region but the last ends in the clip: once FFmpeg has
        // written that far, the region is done. The last one is done with
        // the run, when its clip is complete.
        std::vector<double> ends;
        double length = 0;
        for (size_t i = 0; i + 1 < batch.size(); ++i) {
            length += batch[i].end - batch[i].start;
            ends.push_back(length);
        }
        size_t reported = 0;
        ff(batch_arguments(source, batch, info, fmt), clip, "Saving copy", info.duration, std::nullopt,
           [&](double seconds) {
               for (; reported < ends.size() && seconds >= ends[reported]; ++reported) region_done();
           });
        for (; reported < batch.size(); ++reported) region_done();
        clips.push_back(clip);
    }
    // The clips are sound without the cover (the batch graph takes one
    // stream of each kind); a result that is sound gets it back at the join.
    const bool sound = is_audio_format(fmt) || info.cover_only;
    join_clips(clips, out, work, sound && info.cover >= 0 ? std::optional<CoverSource>({source, info}) : std::nullopt);
}

Args merge_clip_arguments(const fs::path& input, const MediaInfo& info, const std::string& fmt) {
    if (is_audio_format(fmt)) {
        // The join takes one stream of each kind from every clip: covers,
        // which not every input has, are left out, and the join adds one.
        MediaInfo sound = info;
        sound.cover = -1;
        return encode_arguments(input, sound, fmt, {}, {}, {"-ar", "48000", "-ac", "2"});
    }
    if (!info.video || info.cover_only) throw Failure("All inputs must be videos when merging to video.");
    if (info.empty_video) throw Failure(NO_PICTURE);
    // An empty sound track would give the clip no sound at all, and the
    // join's sound would slip against the picture from there on.
    const bool sound = info.audio && !info.empty_audio;
    Args args = inp(input);
    if (!sound) args.insert(args.end(), {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"});
    args.insert(args.end(), {"-map", "0:v:0", "-map", sound ? "0:a:0" : "1:a:0"});
    // The silence under a picture without sound lasts as long as the
    // picture, not as long as a header may claim: a Matroska file states no
    // length for its streams, so the endless silence also ends with the
    // last picture.
    args.insert(args.end(), {"-t", number_text(picture_seconds(info))});
    if (!sound) args.push_back("-shortest");
    args.insert(args.end(), {"-vf", MERGE_VIDEO_FILTER});
    args.insert(args.end(), {"-pix_fmt", "yuv420p", "-ar", "48000", "-ac", "2"});
    Args codec = codecs(fmt);
    args.insert(args.end(), codec.begin(), codec.end());
    return args;
}

void merge_files(const std::vector<fs::path>& group, const std::string& fmt, const fs::path& out,
                 const fs::path& work) {
    // Every input is looked at before the first is encoded, so that one the
    // probe refuses costs no work on the others.
    std::vector<MediaInfo> infos;
    for (const fs::path& input : group) infos.push_back(probe(input));
    std::vector<fs::path> clips;
    for (size_t i = 0; i < group.size(); ++i) {
        const MediaInfo& info = infos[i];
        fs::path clip = work / clip_name(i, fmt);
        Args args = merge_clip_arguments(group[i], info, fmt);
        if (is_audio_format(fmt)) {
            ff(args, clip, "Saving copy", info.duration);
        } else {
            ff(args, clip, "Preparing merge", picture_seconds(info));
        }
        clips.push_back(clip);
    }
    // A sound merge keeps the cover of the first input that has one.
    std::optional<CoverSource> cover;
    for (size_t i = 0; i < group.size() && is_audio_format(fmt) && !cover; ++i) {
        if (infos[i].cover >= 0) cover = CoverSource{group[i], infos[i]};
    }
    join_clips(clips, out, work, cover);
}

}  // namespace ravik
