// The speech pipelines of the job loop: denoise, pauses, captions and
// translate. Each writes its intermediates into the work folder and its
// deliverables into the stage folder.
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "packs/packs.h"
#include "speech/speech.h"

namespace ravik {

namespace {

// A language code from the request, used as given; only its JSON type is
// checked.
std::string language_key(const Json& request, const char* key, const char* fallback, const char* what) {
    if (!request.contains(key)) return fallback;
    const Json& value = request[key];
    if (!value.is_string()) throw Failure(std::string("Choose a valid ") + what + ".");
    return value.get<std::string>();
}

bool burn_requested(const Json& request) { return request.contains("burn") && is_set(request["burn"]); }

// The segments of a media source are transcribed from its first audio
// stream; those of a text or subtitle source are read from the file.
std::vector<Segment> source_segments(const Job& job, const char* key, const char* fallback, const char* what) {
    if (!job.info) return read_texts(job.source);
    require_sound(*job.info);
    ScratchPath speech(job.work / "speech.wav");
    pcm(job.source, speech.path);
    return transcribe(speech.path, language_key(job.request, key, fallback, what));
}

std::string translation_text(const std::vector<Segment>& segments) {
    std::string text;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) text += LINE_BREAK;
        text += utf8_replace(segments[i].text);
    }
    return text;
}

void stage_files(const Job& job, const std::vector<Segment>& segments) {
    if (suffix(job.source) == "txt") write_text_file(job.stage / "translation.txt", translation_text(segments));
    else write_texts(segments, job.stage);
}

// Text for an XML element's content.
std::string xml_text(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// The subtitles filter finds its fonts through fontconfig, which keeps a
// cache of every font folder it reads. Where the system holds none (a fresh
// install has libfontconfig1 without the fontconfig package that builds
// the system's cache), the first program to draw text writes one into the
// user's home. So the child reads a configuration of the job's own: it
// includes the one fontconfig would read anyway (FONTCONFIG_FILE, or
// fonts.conf on fontconfig's own search path), so the same fonts are found
// and an existing system cache is still used, and it names a cache folder
// in the work folder first, where a cache that must be written goes. The
// folder is relative, to the child's working folder: fontconfig on Windows
// reads the file's text in the ANSI code page, and a working folder reaches
// the child whole.
struct JobFontCache {
    static constexpr const char* FOLDER = "fonts-cache";
    ScratchPath file;
    fs::path folder;
    std::optional<std::string> inherited;

    explicit JobFontCache(const fs::path& work)
        : file(work / "fonts-cache.conf"), folder(work / FOLDER), inherited(environment_variable("FONTCONFIG_FILE")) {
        const std::string included = inherited && !inherited->empty() ? *inherited : "fonts.conf";
        write_text_file(file.path, std::string("<?xml version=\"1.0\"?>\n<fontconfig>\n  <cachedir>") + FOLDER +
                                       "</cachedir>\n  <include ignore_missing=\"yes\">" + xml_text(included) +
                                       "</include>\n</fontconfig>\n");
        set_environment_variable("FONTCONFIG_FILE", utf8_path(file.path));
    }
    ~JobFontCache() {
        set_environment_variable("FONTCONFIG_FILE", inherited);
        delete_tree(folder);
    }
    JobFontCache(const JobFontCache&) = delete;
    JobFontCache& operator=(const JobFontCache&) = delete;
};

void burn_in(const Job& job) {
    if (!burn_requested(job.request)) return;
    if (!job.info || !job.info->video || job.info->cover_only) throw Failure("Burned-in captions need a video file.");
    // The filter reads a path-free name from the child's working folder: a
    // full path would need escaping for the filter-graph syntax.
    ScratchPath captions(job.work / "captions.srt");
    if (int error = copy_over(job.stage / "captions.srt", captions.path); error != 0) {
        throw Failure(os_message("Could not copy the captions into " + utf8_path(job.work), error));
    }
    const JobFontCache fonts(job.work);
    ff(burn_arguments(job.source, *job.info), job.stage / "captioned.mp4", "Saving copy", job.info->duration, job.work);
}

// The clean sound in an audio format, with the source's cover where the
// format keeps one: the cover is copied from the source, a second input.
Args denoise_sound_arguments(const fs::path& source, const fs::path& clean_wav, const MediaInfo& info,
                             const MediaInfo& clean, const std::string& format) {
    Args args = inp(clean_wav);
    const Args cover = cover_arguments(info, format, 1);
    if (!cover.empty()) {
        Args input = inp(source);
        args.insert(args.end(), input.begin(), input.end());
    }
    args.insert(args.end(), {"-map", "0:a:0"});
    if (cover.empty()) args.push_back("-vn");
    args.insert(args.end(), cover.begin(), cover.end());
    Args layout = channel_filters(clean, audio_codec(format));
    if (!layout.empty()) args.insert(args.end(), {"-af", layout[0]});
    Args codec = codecs(format);
    args.insert(args.end(), codec.begin(), codec.end());
    return args;
}

}  // namespace

Args denoise_mux_arguments(const fs::path& source, const fs::path& clean_wav, const MediaInfo& info,
                           const std::string& format) {
    Args args = inp(source);
    Args clean = inp(clean_wav);
    args.insert(args.end(), clean.begin(), clean.end());
    // Only the sound changes: a picture the output format holds is copied,
    // as it was, rather than encoded once more.
    const bool copy = picture_fits(info, format);
    args.insert(args.end(), {"-map", picture_stream(info), "-map", "1:a:0", "-t", number_text(info.duration)});
    if (!copy) args.insert(args.end(), {"-vf", EVEN_SCALE, "-pix_fmt", "yuv420p"});
    Args codec = copy ? picture_copy_codecs(info, format) : codecs(format);
    args.insert(args.end(), codec.begin(), codec.end());
    return args;
}

Args burn_arguments(const fs::path& source, const MediaInfo& info) {
    Args args = inp(source);
    std::string subtitles = "subtitles=captions.srt";
    // Where the system's fonts are not to be relied on, the font that ships
    // with the engine, by its folder and its family name.
    if (own_caption_font()) {
        subtitles += ":fontsdir=" + filter_value(utf8_path(resource_root() / "fonts")) +
                     ":force_style=" + filter_value(std::string("FontName=") + CAPTION_FONT);
    }
    args.insert(args.end(), {"-map", picture_stream(info), "-map", "0:a:0?", "-vf", subtitles + "," + EVEN_SCALE});
    // A 10-bit source stays 10-bit, with its HDR10 metadata.
    Args pixels = picture_format(info, "libx264");
    args.insert(args.end(), pixels.begin(), pixels.end());
    // The copy is always MP4; the lossless intermediate applies to "mkv" only.
    Args codec = codecs("mp4");
    Args layout = channel_filters(info, audio_codec("mp4"));
    if (info.audio && !layout.empty()) args.insert(args.end(), {"-af", layout[0]});
    args.insert(args.end(), codec.begin(), codec.end());
    return args;
}

void denoise_action(const Job& job) {
    const MediaInfo& info = *job.info;
    require_sound(info);
    ScratchPath clean(job.work / "clean.wav");
    {
        ScratchPath speech(job.work / "speech.wav");
        pcm(job.source, speech.path, 48000);
        denoise(speech.path, clean.path);
    }
    if (is_audio_format(job.format)) {
        const MediaInfo sound = probe(clean.path);
        ff(denoise_sound_arguments(job.source, clean.path, info, sound, job.format), job.out, "Saving copy",
           sound.duration);
        return;
    }
    if (!info.video || info.cover_only) throw Failure("Choose an audio format.");
    ff(denoise_mux_arguments(job.source, clean.path, info, job.format), job.out, "Saving copy", info.duration);
}

void pauses_action(const Job& job) {
    const MediaInfo& info = *job.info;
    require_sound(info);
    std::vector<Region> regions;
    {
        ScratchPath speech(job.work / "speech.wav");
        pcm(job.source, speech.path);
        regions = speech_regions(speech.path);
    }
    // Read only now, so that a bad value is reported after the detection pass.
    const double pause = number(job.request, "pause", 0.4, 0.1, 2);
    const std::vector<Region> kept = keep_regions(regions, pause, info.duration);
    render_segments(job.source, kept, info, job.format, job.out, job.work);
    write_text_file(job.stage / "edits.json", edits_json_text(kept, info.duration, kept_seconds(kept)));
}

void captions_action(const Job& job) {
    const std::vector<Segment> segments = source_segments(job, "language", "auto", "transcription language");
    stage_files(job, segments);
    burn_in(job);
}

void translate_action(const Job& job) {
    std::vector<Segment> segments = source_segments(job, "source", "en", "source language");
    const std::string pair = language_key(job.request, "source", "en", "source language") + "-" +
                             language_key(job.request, "target", "es", "target language");
    const Json manifest = packs();
    if (!manifest.is_object() || !manifest.contains(pair))
        throw Failure("Choose a supported translation pair involving English.");
    segments = translate(segments, pair);
    stage_files(job, segments);
    burn_in(job);
}

}  // namespace ravik
