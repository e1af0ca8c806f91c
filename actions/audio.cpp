#include "actions/actions.h"
#include "media/media.h"

namespace ravik {

namespace {

inline const char* const NO_REPLACEMENT = "Choose a replacement audio file.";

// The replacement is resolved like the output folder: against the working
// folder, links resolved, but a leading tilde is a literal name.
fs::path replacement_path(const Json& request) {
    if (!request.contains("replacement")) {
        std::error_code ec;
        return fs::current_path(ec);  // empty, and so no file, when the working folder is gone
    }
    const Json& value = request["replacement"];
    if (!value.is_string()) throw Failure(NO_REPLACEMENT);
    return resolve_path(value.get<std::string>(), false);
}

void replace(const Job& job) {
    const MediaInfo& info = *job.info;
    fs::path replacement = replacement_path(job.request);
    std::error_code ec;
    if (!fs::is_regular_file(replacement, ec)) throw Failure(NO_REPLACEMENT);
    const MediaInfo sound = probe(replacement);
    if (!sound.audio) throw Failure(NO_REPLACEMENT);
    // A cover is no picture to put new sound under.
    if (!info.video || info.cover_only || is_audio_format(job.format)) {
        throw Failure("Choose a video output for replacement audio.");
    }

    Args args = inp(job.source);
    Args second = inp(replacement);
    args.insert(args.end(), second.begin(), second.end());
    // apad makes a short replacement run on in silence; -t then ends every
    // replacement, short or long, at the picture's end: where the picture's
    // own index ends, should the file's header claim hours more. A Matroska
    // file states no length for its streams, only the header's: -shortest
    // ends the endless sound with the last picture there, and the muxer's
    // own shortest flag, waiting for both streams, does so when the picture
    // is copied (FFmpeg 6 runs on otherwise).
    const double picture = picture_seconds(info);
    std::string filters = "apad";
    for (const std::string& layout : channel_filters(sound, audio_codec(job.format))) filters += "," + layout;
    // Only the sound changes: a picture the output format holds is copied.
    const bool copy = picture_fits(info, job.format);
    args.insert(args.end(), {"-map", picture_stream(info), "-map", "1:a:0", "-af", filters, "-t",
                             number_text(picture), "-shortest", "-fflags", "+shortest",
                             "-max_interleave_delta", "0"});
    if (!copy) args.insert(args.end(), {"-vf", EVEN_SCALE, "-pix_fmt", "yuv420p"});
    Args codec = copy ? picture_copy_codecs(info, job.format) : codecs(job.format);
    args.insert(args.end(), codec.begin(), codec.end());
    ff(args, job.out, "Saving copy", picture);
}

}  // namespace

void audio(const Job& job) {
    const MediaInfo& info = *job.info;
    Json mode = job.request.contains("mode") ? job.request["mode"] : Json("extract");
    if (mode == "extract") {
        if (!is_audio_format(job.format)) throw Failure("Choose an audio format for extraction.");
        encode(job.source, job.out, info, job.format);
    } else if (mode == "mute") {
        if (!info.video || info.cover_only || is_audio_format(job.format)) {
            throw Failure("Choose a video file and video output.");
        }
        encode(job.source, job.out, info, job.format, {}, {}, {"-an"}, false, true);
    } else if (mode == "replace") {
        replace(job);
    } else {
        throw Failure("Choose an audio action.");
    }
}

}  // namespace ravik
