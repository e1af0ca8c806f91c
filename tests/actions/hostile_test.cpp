// Hostile media through the actions: files cut short, emptied, or with
// headers that lie, made in the test from small clips. None of them may end
// in a published result that holds nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "actions/media_jobs.h"
#include "media/media.h"
#include "support/installation.h"
#include "support/ready_pack.h"
#include "support/support.h"

using namespace testing_support;
using namespace media_jobs;

namespace {

const std::string NO_SOUND = ravik::NO_SOUND;
const std::string SOUND_DAMAGED = std::string(ravik::DAMAGED) + "its sound could not be read.";
const std::string PICTURE_DAMAGED = std::string(ravik::DAMAGED) + "its picture could not be read.";

// The boxes of an MP4 file: each box is a 32-bit big-endian size and a
// four-letter type; the ones named here hold further boxes.
struct Mp4 {
    std::string bytes;

    uint32_t u32(size_t at) const {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
        return v;
    }
    void put32(size_t at, uint32_t v) {
        for (size_t i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<char>((v >> (8 * (3 - i))) & 0xFF);
    }
    void put64(size_t at, uint64_t v) {
        put32(at, static_cast<uint32_t>(v >> 32));
        put32(at + 4, static_cast<uint32_t>(v));
    }
    // Calls `visit(type, start, size, track)` for every box below [from, to),
    // `track` the handler type ("soun", "vide") of the trak it lies in.
    void walk(size_t from, size_t to, const std::string& track,
              const std::function<void(const std::string&, size_t, size_t, const std::string&)>& visit) const {
        for (size_t at = from; at + 8 <= to;) {
            size_t size = u32(at);
            if (size < 8 || at + size > to) return;
            std::string type = bytes.substr(at + 4, 4);
            std::string handler = track;
            if (type == "trak") handler = handler_of(at, at + size);
            visit(type, at, size, handler);
            if (type == "moov" || type == "trak" || type == "edts" || type == "mdia" || type == "minf" ||
                type == "stbl") {
                walk(at + 8, at + size, handler, visit);
            }
            at += size;
        }
    }
    std::string handler_of(size_t from, size_t to) const {
        size_t at = bytes.find("hdlr", from);
        return at != std::string::npos && at < to ? bytes.substr(at + 12, 4) : "";
    }
};

Mp4 read_mp4(const fs::path& path) { return {read_file(path)}; }

// The sample table of the track of `handler` emptied: no samples, no chunks,
// and a length of zero, as a recorder that never wrote a frame leaves it.
fs::path empty_track(const fs::path& source, const fs::path& out, const std::string& handler) {
    Mp4 mp4 = read_mp4(source);
    mp4.walk(0, mp4.bytes.size(), "", [&](const std::string& type, size_t at, size_t, const std::string& track) {
        if (track != handler) return;
        if (type == "stsz") {
            mp4.put32(at + 12, 0);
            mp4.put32(at + 16, 0);
        } else if (type == "stts" || type == "stsc" || type == "stco" || type == "co64" || type == "stss" ||
                   type == "ctts") {
            mp4.put32(at + 12, 0);
        } else if (type == "mdhd") {
            bool wide = mp4.bytes.at(at + 8) == 1;
            if (wide) {
                mp4.put64(at + 32, 0);
            } else {
                mp4.put32(at + 24, 0);
            }
        }
    });
    write_file(out, mp4.bytes);
    return out;
}

// Every header of the file (the movie's, the tracks', their edit lists)
// claiming `seconds`, while the sample tables keep what the file holds.
fs::path claim_length(const fs::path& source, const fs::path& out, uint32_t seconds) {
    Mp4 mp4 = read_mp4(source);
    uint32_t movie_scale = 0;
    mp4.walk(0, mp4.bytes.size(), "", [&](const std::string& type, size_t at, size_t, const std::string&) {
        if (mp4.bytes.at(at + 8) != 0) return;  // the files made here have the 32-bit forms
        if (type == "mvhd") {
            movie_scale = mp4.u32(at + 20);
            mp4.put32(at + 24, seconds * movie_scale);
        } else if (type == "tkhd") {
            mp4.put32(at + 28, seconds * movie_scale);
        } else if (type == "mdhd") {
            mp4.put32(at + 24, seconds * mp4.u32(at + 20));
        } else if (type == "elst" && mp4.u32(at + 12) > 0) {
            mp4.put32(at + 16, seconds * movie_scale);
        }
    });
    write_file(out, mp4.bytes);
    return out;
}

// A Matroska file whose segment claims `seconds`: the Duration element of its
// segment information (ID 0x4489, an 8-byte float of milliseconds at the
// default time scale FFmpeg writes) rewritten.
fs::path claim_matroska_length(const fs::path& source, const fs::path& out, double seconds) {
    std::string bytes = read_file(source);
    const size_t at = bytes.find(std::string("\x44\x89\x88", 3));
    if (at == std::string::npos) throw std::runtime_error("no 8-byte segment duration in " + source.string());
    uint64_t bits = 0;
    const double milliseconds = seconds * 1000;
    std::memcpy(&bits, &milliseconds, sizeof bits);
    for (int i = 0; i < 8; ++i) bytes[at + 3 + i] = char(bits >> (56 - 8 * i));
    write_file(out, bytes);
    return out;
}

// The length the movie header of `file` gives, in seconds.
double header_seconds(const fs::path& file) {
    Mp4 mp4 = read_mp4(file);
    double seconds = -1;
    mp4.walk(0, mp4.bytes.size(), "", [&](const std::string& type, size_t at, size_t, const std::string&) {
        if (type == "mvhd" && mp4.bytes.at(at + 8) == 0) seconds = double(mp4.u32(at + 24)) / mp4.u32(at + 20);
    });
    return seconds;
}

// The major version of the FFmpeg the tests run.
int ffmpeg_major() {
    const std::string banner = run_tool({"ffprobe", "-version"});
    const size_t at = banner.find("version ");
    return at == std::string::npos ? -1 : std::atoi(banner.c_str() + at + 8);
}

// A WAV file whose header gives `rate` for 16,000 samples of a tone.
fs::path claim_rate(const TempDir& dir, const std::string& name, uint32_t rate) {
    fs::path tone = make_media(dir / ("tone-" + name), {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"},
                               {"-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", "-bitexact"});
    Mp4 wav{read_file(tone)};
    size_t fmt = wav.bytes.find("fmt ");
    auto put_le = [&](size_t at, uint32_t v) {
        for (size_t i = 0; i < 4; ++i) wav.bytes.at(at + i) = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put_le(fmt + 12, rate);
    put_le(fmt + 16, rate * 2);
    write_file(dir / name, wav.bytes);
    return dir / name;
}

// A raw picture of 16x16 whose AVI headers say `width` x `height`.
fs::path claim_size(const TempDir& dir, uint32_t width, uint32_t height) {
    fs::path small = make_media(dir / "small.avi", {"-f", "lavfi", "-i", "testsrc=size=16x16:rate=5:duration=1"},
                                {"-c:v", "rawvideo", "-pix_fmt", "bgr24"});
    Mp4 avi{read_file(small)};
    auto put_le = [&](size_t at, uint32_t v) {
        for (size_t i = 0; i < 4; ++i) avi.bytes.at(at + i) = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    size_t header = avi.bytes.find("avih"), format = avi.bytes.find("strf");
    put_le(header + 40, width);
    put_le(header + 44, height);
    put_le(format + 12, width);
    put_le(format + 16, height);
    write_file(dir / "huge.avi", avi.bytes);
    return dir / "huge.avi";
}

// The first `percent` of a file, as a download that stopped leaves it.
fs::path cut(const fs::path& source, const fs::path& out, int percent) {
    std::string bytes = read_file(source);
    write_file(out, bytes.substr(0, bytes.size() * static_cast<size_t>(percent) / 100));
    return out;
}

// Two spoken phrases with a pause between them.
fs::path speech(const TempDir& dir) {
    const fs::path phrase = dir / "phrase.wav";
    run_tool({"espeak-ng", "-w", phrase.string(), "Hello there, this is a test of the engine."});
    return make_media(dir / "speech.wav", {"-i", phrase.string(), "-f", "lavfi", "-i", "anullsrc=r=22050:cl=mono"},
                      {"-filter_complex", "[1]atrim=0:1.5[s];[0][s][0]concat=n=3:v=0:a=1[a]", "-map", "[a]"});
}

// A clip of the speech under a busy picture, so that its index is small
// beside its data.
fs::path busy(const fs::path& out, const fs::path& sound, const std::vector<std::string>& container = {}) {
    std::vector<std::string> options{"-vf", "noise=alls=30:allf=t", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                                     "-preset", "ultrafast", "-crf", "18", "-c:a", "aac", "-shortest"};
    options.insert(options.end(), container.begin(), container.end());
    return make_media(out, {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=20", "-i", sound.string()},
                      options);
}

// A picture with a sound track that holds no sample at all.
fs::path with_empty_sound(const fs::path& out, const std::vector<std::string>& container = {}) {
    std::vector<std::string> options{"-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast",
                                     "-c:a", "aac"};
    options.insert(options.end(), container.begin(), container.end());
    return make_media(out, {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=3", "-f", "lavfi", "-i",
                            "aevalsrc=0:d=0"},
                      options);
}

Json engine_manifest() { return Json::parse(read_file(ENGINE.parent_path() / "models.json")); }

struct Case {
    std::string name;
    fs::path file;
    std::string action;
    std::string format;
    Json keys;
    std::string message;
};

Json request_of(const Case& c, const fs::path& out) {
    Json request = c.keys.is_object() ? c.keys : Json::object();
    request["action"] = c.action;
    request["files"] = {c.file.string()};
    request["format"] = c.format;
    request["directory"] = out.string();
    return request;
}

// Runs each case into an output folder of its own and checks its message,
// and that nothing was published or left behind.
void expect_refused(const TempDir& dir, const std::vector<Case>& cases, bool before_work,
                    const std::map<std::string, std::string>& env = {}) {
    for (const Case& c : cases) {
        fs::path out = dir / ("out-" + c.name);
        fs::create_directory(out);
        EngineRun run = run_request(request_of(c, out), out, {}, env);
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(error_of(run), c.message) << c.name;
        EXPECT_TRUE(run.of_type("saved").empty()) << c.name;
        EXPECT_EQ(entries(out), std::vector<std::string>{"job.json"}) << c.name;
        // The probe already shows it: no FFmpeg run has started.
        if (before_work) {
            EXPECT_TRUE(run.of_type("progress").empty()) << c.name << ": " << run.out;
        }
    }
}

}  // namespace

// A sound track that its container states to be empty is refused before
// any work, by every action that needs sound.
TEST(HostileMedia, EmptySoundIsRefusedBeforeTheWork) {
    TempDir dir;
    const fs::path mp4 = empty_track(busy(dir / "whole.mp4", speech(dir)), dir / "empty-table.mp4", "soun");
    const fs::path mkv = with_empty_sound(dir / "empty-track.mkv");
    std::vector<Case> cases;
    for (const fs::path& file : {mp4, mkv}) {
        const std::string stem = file.stem().string();
        for (const Case& c : std::vector<Case>{
                 {"convert-mp3", file, "convert", "mp3", {}, NO_SOUND},
                 {"convert-wav", file, "convert", "wav", {}, NO_SOUND},
                 {"convert-flac", file, "convert", "flac", {}, NO_SOUND},
                 {"compress-mp3", file, "compress", "mp3", {}, NO_SOUND},
                 {"extract-m4a", file, "audio", "m4a", {{"mode", "extract"}}, NO_SOUND},
                 {"fade-mp3", file, "edit", "mp3", {{"mode", "fade"}}, NO_SOUND},
                 {"split-opus", file, "edit", "opus", {{"mode", "split"}, {"interval", 1}}, NO_SOUND},
                 {"normalize-m4a", file, "normalize", "m4a", {}, NO_SOUND},
                 {"pauses-wav", file, "pauses", "wav", {}, NO_SOUND},
                 {"denoise-wav", file, "denoise", "wav", {}, NO_SOUND},
                 {"captions", file, "captions", "mp4", {}, NO_SOUND},
             }) {
            Case named = c;
            named.name = stem + "-" + c.name;
            cases.push_back(named);
        }
    }
    expect_refused(dir, cases, true);

    // The picture of such a file is still whole, and a video result keeps it.
    EngineRun run = run_request({{"action", "convert"}, {"files", {mkv.string()}}, {"format", "mp4"}}, dir.path);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NEAR(duration_of(output_of(run)), 3.0, 0.1);
}

// Where only the data shows it (an empty track in a fragmented file, an
// index whole and its data cut away, a file cut short), the result is looked
// at before it is published.
TEST(HostileMedia, ResultsThatHoldNothingAreNotPublished) {
    TempDir dir;
    const fs::path fragmented =
        with_empty_sound(dir / "fragmented.mp4", {"-movflags", "+frag_keyframe+empty_moov"});
    const fs::path spoken = speech(dir);
    const fs::path faststart = busy(dir / "faststart.mp4", spoken, {"-movflags", "+faststart"});
    const fs::path index_only = cut(faststart, dir / "index-only.mp4", 1);
    const fs::path half_mp4 = cut(faststart, dir / "half.mp4", 50);
    const fs::path mkv = busy(dir / "whole.mkv", spoken);
    const fs::path half_mkv = cut(mkv, dir / "half.mkv", 50);
    const fs::path most_mkv = cut(mkv, dir / "most.mkv", 99);
    const fs::path no_picture = empty_track(faststart, dir / "no-picture.mp4", "vide");
    const fs::path data = dir / "data";
    ready_pack(data, "silero", engine_manifest()["silero"], {FIXTURES / "silero" / "silero.onnx"});

    const Json split{{"mode", "split"}, {"interval", 1}};
    expect_refused(dir,
                   {
                       {"fragmented-mp3", fragmented, "convert", "mp3", {}, SOUND_DAMAGED},
                       {"fragmented-wav", fragmented, "convert", "wav", {}, SOUND_DAMAGED},
                       {"fragmented-m4a", fragmented, "audio", "m4a", {{"mode", "extract"}}, SOUND_DAMAGED},
                       {"index-only-mp3", index_only, "convert", "mp3", {}, SOUND_DAMAGED},
                       {"index-only-flac", index_only, "convert", "flac", {}, SOUND_DAMAGED},
                       {"index-only-compress", index_only, "compress", "mp3", {}, SOUND_DAMAGED},
                       {"index-only-m4a", index_only, "audio", "m4a", {{"mode", "extract"}}, SOUND_DAMAGED},
                       {"index-only-fade", index_only, "edit", "mp3", {{"mode", "fade"}}, SOUND_DAMAGED},
                       {"split-half-mp4", half_mp4, "edit", "mp4", split, PICTURE_DAMAGED},
                       {"split-half-mp4-m4a", half_mp4, "edit", "m4a", split, SOUND_DAMAGED},
                       {"split-half-mkv", half_mkv, "edit", "mkv", split, PICTURE_DAMAGED},
                       {"pauses-half-mkv", half_mkv, "pauses", "wav", {}, SOUND_DAMAGED},
                       {"pauses-most-mkv", most_mkv, "pauses", "wav", {}, SOUND_DAMAGED},
                       {"pauses-no-picture", no_picture, "pauses", "wav", {}, SOUND_DAMAGED},
                   },
                   false, {{"RAVIK_DATA_DIR", data.string()}});
}

// A file whose length is a whole number of intervals plus its encoder's
// padding splits into the whole intervals: the padding alone is no part.
TEST(HostileMedia, SplitMakesNoPartOfAnEncodersPadding) {
    TempDir dir;
    struct Source {
        std::string name;
        std::vector<std::string> codec;
    };
    for (const Source& source : std::vector<Source>{
             {"ten.mp3", {"-c:a", "libmp3lame"}},
             {"ten.opus", {"-c:a", "libopus"}},
             {"ten.m4a", {"-c:a", "aac"}},
         }) {
        const fs::path file = make_media(dir / source.name, {"-f", "lavfi", "-i", "sine=frequency=440:duration=10"},
                                         source.codec);
        for (const std::string format : {"mp3", "m4a", "opus", "wav"}) {
            EngineRun run = run_request({{"action", "edit"},
                                         {"mode", "split"},
                                         {"interval", 5},
                                         {"files", {file.string()}},
                                         {"format", format}},
                                        dir.path);
            ASSERT_EQ(run.status, 0) << source.name << " to " << format << ": " << run.out;
            const Json outputs = run.last()["outputs"];
            ASSERT_EQ(outputs.size(), 2u) << source.name << " to " << format << ": " << run.out;
            for (size_t i = 0; i < 2; ++i) {
                fs::path part = outputs[i].get<std::string>();
                EXPECT_EQ(part.filename(), "part-00" + std::to_string(i + 1) + "." + format);
                EXPECT_NEAR(duration_of(part), 5.0, 0.1) << part;
            }
            fs::remove_all(fs::path(outputs[0].get<std::string>()).parent_path());
        }
    }
}

// Headers that no recording has are refused before any work: a WAV of 32 KB
// whose header says 1 Hz would otherwise be hours of sound to encode, clean
// or transcribe.
TEST(HostileMedia, ImpossibleHeadersAreRefusedBeforeTheWork) {
    TempDir dir;
    const fs::path slow = claim_rate(dir, "one-hertz.wav", 1);
    const fs::path fast = claim_rate(dir, "fast.wav", 800000);
    const fs::path huge = claim_size(dir, 20000, 10000);
    const fs::path tone = make_tone(dir / "tone.wav", 1);
    const std::string one_hertz = "The file is damaged: its sound claims a sample rate of 1 Hz.";
    const std::string too_large =
        "The file's picture is too large to work with (20000\u00D7" "10000 pixels; at most 16384 on a side).";
    std::vector<Case> cases{
        {"fast-convert", fast, "convert", "mp3", {}, "The file is damaged: its sound claims a sample rate of 800000 Hz."},
        {"huge-convert", huge, "convert", "mp4", {}, too_large},
        {"huge-compress", huge, "compress", "mp4", {}, too_large},
    };
    for (const Case& c : std::vector<Case>{
             {"convert", slow, "convert", "mp3", {}, one_hertz},
             {"extract", slow, "audio", "m4a", {{"mode", "extract"}}, one_hertz},
             {"normalize", slow, "normalize", "wav", {}, one_hertz},
             {"pauses", slow, "pauses", "wav", {}, one_hertz},
             {"denoise", slow, "denoise", "wav", {}, one_hertz},
             {"captions", slow, "captions", "mp4", {}, one_hertz},
             {"split", slow, "edit", "wav", {{"mode", "split"}}, one_hertz},
         }) {
        cases.push_back(c);
    }
    expect_refused(dir, cases, true);

    // In a merge, before the first input is encoded.
    fs::path out = dir / "out-merge";
    fs::create_directory(out);
    EngineRun merge = run_request({{"action", "edit"}, {"mode", "merge"}, {"format", "mp3"},
                                   {"files", {tone.string(), slow.string()}}, {"directory", out.string()}},
                                  out);
    EXPECT_EQ(error_of(merge), one_hertz);
    EXPECT_TRUE(merge.of_type("progress").empty()) << merge.out;
    EXPECT_EQ(entries(out), std::vector<std::string>{"job.json"});
}

// A picture of 6 seconds whose headers claim ten hours, in MP4 and in
// Matroska (whose streams state no length of their own, so the claim is all
// the probe sees): the work and the result follow the picture.
TEST(HostileMedia, WorkFollowsThePictureNotItsHeader) {
    TempDir dir;
    const fs::path mp4 = claim_length(make_clip(dir / "six.mp4", 6, "160x120", false), dir / "claims.mp4", 36000);
    ASSERT_NEAR(header_seconds(mp4), 36000, 1);
    // FFmpeg before 6.0 gives the header's length as the file's; from 6.0
    // on, it takes the file's length from its streams when the header
    // claims more, and the claim never reaches the engine.
    ASSERT_NEAR(duration_of(mp4), ffmpeg_major() < 6 ? 36000 : 6, 1);
    const fs::path mkv = claim_matroska_length(make_clip(dir / "six.mkv", 6, "160x120", false), dir / "claims.mkv", 36000);
    ASSERT_NEAR(duration_of(mkv), 36000, 1);
    const fs::path tone = make_tone(dir / "tone.wav", 2);
    const fs::path clip = make_clip(dir / "clip.mp4", 1, "160x120");

    struct Run {
        std::string name;
        Json request;
        double seconds;
    };
    for (const fs::path& claimed : {mp4, mkv}) {
        for (const Run& r : std::vector<Run>{
                 {"replace",
                  {{"action", "audio"}, {"mode", "replace"}, {"replacement", tone.string()}, {"files", {claimed.string()}}},
                  6},
                 {"merge", {{"action", "edit"}, {"mode", "merge"}, {"files", {claimed.string(), clip.string()}}}, 7},
             }) {
            const std::string name = r.name + " of " + claimed.filename().string();
            Json request = r.request;
            request["format"] = "mp4";
            EngineRun run = run_request(request, dir.path);
            ASSERT_EQ(run.status, 0) << name << ": " << run.out;
            fs::path result = output_of(run);
            EXPECT_NEAR(duration_of(result), r.seconds, 0.2) << name;
            EXPECT_NEAR(stream_duration(result, "audio"), r.seconds, 0.2) << name;
        }
    }
}

// Where FFmpeg still fails, the message is short: what to think of it, and
// the line FFmpeg ended on, not its whole log.
TEST(HostileMedia, FfmpegFailuresAreOneLine) {
    TempDir dir;
    const fs::path spoken = speech(dir);
    const fs::path index_only = cut(busy(dir / "faststart.mp4", spoken, {"-movflags", "+faststart"}), dir / "cut.mp4", 1);
    for (const std::string format : {"mp4", "mkv"}) {
        EngineRun run = run_request({{"action", "convert"}, {"files", {index_only.string()}}, {"format", format}},
                                    dir.path);
        const std::string message = error_of(run);
        EXPECT_EQ(message.rfind(ravik::TOOL_FAILED, 0), 0u) << message;
        EXPECT_GT(message.size(), std::string(ravik::TOOL_FAILED).size()) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        EXPECT_LT(message.size(), 200u) << message;
    }
}
