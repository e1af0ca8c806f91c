// Songs and podcasts with cover art: the picture attached to the sound is
// no film, so every job treats the file as sound and keeps the cover where
// the output format keeps one.
#include "actions/media_jobs.h"
#include "support/installation.h"
#include "support/ready_pack.h"

namespace {

using namespace testing_support;
using namespace media_jobs;

// 3 seconds of tone, or the sound of `sound`, with a cover (PNG, or JPEG
// with `picture` "mjpeg"), as MP3 (ID3 picture) or M4A ("covr").
fs::path make_song(const TempDir& dir, const std::string& suffix, const std::string& picture = "png",
                   const fs::path& sound = {}) {
    const std::string name = suffix + "-" + picture + (sound.empty() ? "" : "-" + sound.stem().string());
    fs::path cover = make_media(dir / ("cover-" + name + (picture == "png" ? ".png" : ".jpg")),
                                {"-f", "lavfi", "-i", "color=c=red:size=48x32"}, {"-frames:v", "1"});
    fs::path tone = sound.empty() ? make_tone(dir / ("tone-" + name + ".wav"), 3.0) : sound;
    return make_media(dir / ("song-" + name + "." + suffix), {"-i", tone.string(), "-i", cover.string()},
                      {"-map", "0:a", "-map", "1:v", "-c:v", picture, "-disposition:v", "attached_pic"});
}

// Two spoken phrases with a second and a half of silence between them, so
// that pause shortening has speech to keep and a pause to shorten.
fs::path make_talk(const TempDir& dir) {
    const fs::path phrase = dir / "phrase.wav";
    run_tool({"espeak-ng", "-w", phrase.string(), "The cover stays with the sound of every job."});
    return make_media(dir / "talk.wav",
                      {"-i", phrase.string(), "-f", "lavfi", "-i", "anullsrc=r=22050:cl=mono:d=1.5", "-i",
                       phrase.string()},
                      {"-filter_complex", "[0:a][1:a][2:a]concat=n=3:v=0:a=1[a]", "-map", "[a]", "-c:a", "pcm_s16le"});
}

// The bytes of a file's cover, as its container holds them.
std::string cover_bytes(const fs::path& file) {
    return run_tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file.string(), "-map", "0:v:0", "-frames:v",
                     "1", "-c", "copy", "-f", "image2", "-"});
}

struct Streams {
    int audio = 0;
    int covers = 0;  // video streams marked as attached pictures
    int films = 0;   // any other video streams
};

Streams streams_of(const fs::path& file) {
    Streams found;
    const Json probed = ffprobe(file);
    for (const Json& stream : probed["streams"]) {
        if (stream["codec_type"] == "audio") ++found.audio;
        if (stream["codec_type"] != "video") continue;
        if (stream["disposition"]["attached_pic"] == 1) {
            ++found.covers;
        } else {
            ++found.films;
        }
    }
    return found;
}

// The formats whose files keep a cover.
bool keeps_cover(const std::string& format) {
    return format == "mp3" || format == "m4a" || format == "mp4" || format == "flac" || format == "aiff" ||
           format == "mkv";
}

TEST(CoverArt, EveryFormatWithAndWithoutPreview) {
    TempDir dir;
    for (const std::string suffix : {"mp3", "m4a"}) {
        const fs::path song = make_song(dir, suffix);
        for (const char* format : {"aiff", "avi", "flac", "m4a", "mkv", "mov", "mp3", "mp4", "ogg", "opus", "wav",
                                   "webm"}) {
            for (bool preview : {false, true}) {
                SCOPED_TRACE(suffix + " to " + format + (preview ? " (preview)" : ""));
                Json request{{"files", {song.string()}}, {"format", format}, {"preview", preview}};
                EngineRun run = run_request(request, dir.path);
                ASSERT_EQ(run.status, 0) << run.out;
                const fs::path out = output_of(run);
                const Streams streams = streams_of(out);
                EXPECT_EQ(streams.audio, 1);
                EXPECT_EQ(streams.films, 0);
                EXPECT_EQ(streams.covers, keeps_cover(format) ? 1 : 0);
                EXPECT_NEAR(duration_of(out), 3.0, 0.15);
                if (keeps_cover(format)) {
                    Json cover = stream_of(out, "video");
                    EXPECT_EQ(cover["codec_name"], "png");
                    EXPECT_EQ(cover["width"], 48);
                }
                fs::remove_all(out.parent_path());
            }
        }
    }
}

// Matroska keeps the cover as an attachment named as players look for it,
// the picture's bytes as they were; it reads back as the file's cover, and
// goes on from there into a format that keeps covers in its own way.
TEST(CoverArt, MatroskaAttachesTheCover) {
    TempDir dir;
    for (const std::string picture : {"png", "mjpeg"}) {
        SCOPED_TRACE(picture);
        const fs::path song = make_song(dir, "mp3", picture);
        EngineRun run = run_request({{"files", {song.string()}}, {"format", "mkv"}}, dir.path);
        ASSERT_EQ(run.status, 0) << run.out;
        const fs::path mkv = output_of(run);
        // Nothing but the result: the cover's scratch file is gone.
        EXPECT_EQ(std::distance(fs::directory_iterator(mkv.parent_path()), fs::directory_iterator()), 1);
        const Json cover = stream_of(mkv, "video");
        EXPECT_EQ(cover["disposition"]["attached_pic"], 1);
        EXPECT_EQ(cover["codec_name"], picture);
        EXPECT_EQ(cover["tags"]["mimetype"], picture == "png" ? "image/png" : "image/jpeg");
        EXPECT_EQ(cover["tags"]["filename"], picture == "png" ? "cover.png" : "cover.jpg");
        EXPECT_EQ(cover_bytes(mkv), cover_bytes(song));
        for (const char* format : {"mp3", "m4a"}) {
            EngineRun again = run_request({{"files", {mkv.string()}}, {"format", format}}, dir.path);
            ASSERT_EQ(again.status, 0) << again.out;
            const fs::path out = output_of(again);
            EXPECT_EQ(streams_of(out).covers, 1) << format;
            EXPECT_EQ(cover_bytes(out), cover_bytes(song)) << format;
        }
    }
}

// The jobs that rebuild the sound (cleaned, pauses cut out, joined with
// more) carry the source's cover over as it was, in every format that keeps
// one: the same bytes, marked as the attached picture. A merge takes the
// cover of the first file that has one.
TEST(CoverArt, SoundJobsKeepTheCoverInEveryFormat) {
    TempDir dir;
    const fs::path talk = make_talk(dir);
    const fs::path data = dir / "data";
    const Json manifest = Json::parse(read_file(ENGINE.parent_path() / "models.json"));
    ready_pack(data, "silero", manifest["silero"], {SILERO_MODEL});
    const std::map<std::string, std::string> env{{"RAVIK_DATA_DIR", data.string()}};
    const fs::path plain = make_tone(dir / "plain.wav", 2.0);
    for (const auto& [suffix, picture] : {std::pair<std::string, std::string>{"mp3", "png"}, {"m4a", "mjpeg"}}) {
        const fs::path song = make_song(dir, suffix, picture, talk);
        const std::string cover = cover_bytes(song);
        ASSERT_FALSE(cover.empty());
        struct Case {
            Json request;
            std::vector<std::string> formats;
        };
        const std::vector<std::string> sound{"aiff", "flac", "m4a", "mp3", "ogg", "opus", "wav"};
        std::vector<std::string> every = sound;
        every.insert(every.end(), {"avi", "mkv", "mov", "mp4", "webm"});
        const Case cases[] = {
            {{{"action", "denoise"}, {"files", {song.string()}}}, sound},
            {{{"action", "pauses"}, {"files", {song.string()}}}, every},
            {{{"action", "edit"}, {"mode", "merge"}, {"files", {song.string(), plain.string()}}}, sound},
            {{{"action", "edit"}, {"mode", "merge"}, {"files", {plain.string(), song.string()}}}, {"mp3"}},
        };
        for (const Case& c : cases) {
            for (const std::string& format : c.formats) {
                Json request = c.request;
                request["format"] = format;
                SCOPED_TRACE(suffix + " " + request.dump());
                EngineRun run = run_request(request, dir.path, {}, env);
                ASSERT_EQ(run.status, 0) << run.out;
                // Pauses publishes its report beside the result; a cover's
                // scratch files are never published.
                const Json saved = run.of_type("saved").at(0)["outputs"];
                ASSERT_EQ(saved.size(), request["action"] == "pauses" ? 2u : 1u) << run.out;
                const fs::path out = saved.back().get<std::string>();
                EXPECT_EQ(out.filename(), "result." + format);
                const Streams streams = streams_of(out);
                EXPECT_EQ(streams.audio, 1);
                EXPECT_EQ(streams.films, 0);
                EXPECT_EQ(streams.covers, keeps_cover(format) ? 1 : 0);
                if (keeps_cover(format)) {
                    EXPECT_EQ(cover_bytes(out), cover) << "the cover's bytes changed";
                }
                EXPECT_GT(duration_of(out), 1.0);
                fs::remove_all(out.parent_path());
            }
        }
    }
}

// The other jobs on the same file: each either works on the sound and keeps
// the cover where it can, or refuses with its message for a file without a
// picture.
TEST(CoverArt, OtherJobsTreatItAsSound) {
    TempDir dir;
    const fs::path song = make_song(dir, "mp3");
    const fs::path voice = make_tone(dir / "voice.wav", 2.0, 1000);
    struct Case {
        Json request;
        double seconds;     // of the result; 0 when the job is refused
        std::string error;  // the refusal
    };
    const Case cases[] = {
        {{{"action", "compress"}, {"format", "mp4"}}, 3.0, ""},
        {{{"action", "compress"}, {"format", "webm"}}, 3.0, ""},
        {{{"action", "compress"}, {"format", "mp3"}}, 3.0, ""},
        {{{"action", "audio"}, {"mode", "extract"}, {"format", "m4a"}}, 3.0, ""},
        {{{"action", "edit"}, {"mode", "trim"}, {"start", 1}, {"end", 2.5}, {"format", "mp3"}}, 1.5, ""},
        {{{"action", "edit"}, {"mode", "trim"}, {"start", 1}, {"format", "mp4"}}, 2.0, ""},
        {{{"action", "edit"}, {"mode", "speed"}, {"speed", 1.5}, {"format", "mp4"}}, 2.0, ""},
        {{{"action", "edit"}, {"mode", "fade"}, {"format", "mkv"}}, 3.0, ""},
        {{{"action", "normalize"}, {"format", "mp4"}}, 3.0, ""},
        {{{"action", "audio"}, {"mode", "mute"}, {"format", "mp4"}}, 0, "Choose a video file and video output."},
        {{{"action", "audio"}, {"mode", "replace"}, {"replacement", voice.string()}, {"format", "mp4"}},
         0,
         "Choose a video output for replacement audio."},
        {{{"action", "edit"}, {"mode", "merge"}, {"format", "mp4"}, {"files", {song.string(), song.string()}}},
         0,
         "All inputs must be videos when merging to video."},
    };
    for (const Case& c : cases) {
        Json request = c.request;
        if (!request.contains("files")) request["files"] = {song.string()};
        SCOPED_TRACE(request.dump());
        EngineRun run = run_request(request, dir.path);
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(run), c.error);
            continue;
        }
        ASSERT_EQ(run.status, 0) << run.out;
        const fs::path out = output_of(run);
        const Streams streams = streams_of(out);
        const std::string format = request["format"];
        EXPECT_EQ(streams.audio, 1);
        EXPECT_EQ(streams.films, 0);
        EXPECT_EQ(streams.covers, keeps_cover(format) ? 1 : 0);
        EXPECT_NEAR(duration_of(out), c.seconds, 0.15);
        fs::remove_all(out.parent_path());
    }
    // A split cuts sound parts, each with the cover.
    EngineRun split = run_request({{"action", "edit"}, {"mode", "split"}, {"interval", 2}, {"format", "mp3"},
                                   {"files", {song.string()}}},
                                  dir.path);
    ASSERT_EQ(split.status, 0) << split.out;
    const Json parts = split.of_type("saved").at(0)["outputs"];
    ASSERT_EQ(parts.size(), 2u);
    for (const Json& part : parts) EXPECT_EQ(streams_of(part.get<std::string>()).covers, 1) << part;
}

}  // namespace
