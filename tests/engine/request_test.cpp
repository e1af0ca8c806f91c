// End-to-end: the engine driven the way the desktop application drives it.
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "frame/frame.h"
#include "requests.h"

// The command is the first argument and its value the second; --cancel-file
// is read wherever it stands, before the command is looked at, so one without
// a path fails every command, even those that ignore further arguments.
TEST(CommandLine, OutcomeOfEachCommandLine) {
    TempDir dir;
    const std::string usage = "Use --request job.json, --status, or --download pack.";
    const std::string no_marker = "--cancel-file needs the path of a marker file.";
    const std::string absent = (dir / "absent").string();
    const fs::path present = dir / "present";
    std::ofstream(present) << "";
    struct Case {
        std::vector<std::string> args;
        std::string type;
        std::string message;  // of an "error"
    } cases[] = {
        {{}, "error", usage},
        {{"--download"}, "error", usage},
        {{"--remove"}, "error", usage},
        {{"--request"}, "error", usage},
        {{"--frobnicate", "x"}, "error", usage},
        {{"--Status"}, "error", usage},
        {{"job.json", "--request"}, "error", usage},
        {{"--cancel-file", absent, "--request", "job.json"}, "error", usage},
        {{"--cancel-file", absent, "--status"}, "error", usage},
        {{"--cancel-file"}, "error", no_marker},
        {{"--request", "job.json", "--cancel-file"}, "error", no_marker},
        {{"--download", "silero", "--cancel-file"}, "error", no_marker},
        {{"--remove", "silero", "--cancel-file"}, "error", no_marker},
        {{"--status", "--cancel-file"}, "error", no_marker},
        {{"--status", "--ignored", "--cancel-file"}, "error", no_marker},
        {{"--version", "--cancel-file"}, "error", no_marker},
        {{"--status"}, "status", ""},
        {{"--status", "--ignored", "argument"}, "status", ""},
        {{"--status", "--request", "job.json"}, "status", ""},
        {{"--status", "--cancel-file", absent}, "status", ""},
        // With no download left behind to sweep, --status reaches no cancellation
        // point: a marker already there does not stop it.
        {{"--status", "--cancel-file", present.string()}, "status", ""},
        {{"--status", "--cancel-file", absent, "--cancel-file"}, "status", ""},
        {{"--version", "--cancel-file", absent}, "version", ""},
    };
    const std::map<std::string, std::string> env{{"RAVIK_DATA_DIR", (dir / "data").string()}};
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        auto run = run_engine(c.args, env);
        ASSERT_EQ(run.events.size(), 1u) << line << run.out;
        EXPECT_EQ(run.last()["type"], c.type) << line << run.out;
        EXPECT_EQ(run.status, c.type == "error" ? 1 : 0) << line;
        if (c.type == "error") {
            EXPECT_EQ(run.last()["message"], c.message) << line;
        }
    }
    EXPECT_TRUE(fs::exists(present));
    EXPECT_FALSE(fs::exists(absent));

    auto missing = run_engine({"--request", (dir / "nope.json").string()});
    EXPECT_NE(error_of(missing).find("No such file or directory"), std::string::npos);
}

// The application asks which engine it drives before it sends anything else;
// the answer is the build's version, whatever follows the option.
TEST(CommandLine, VersionIsOneEvent) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"--version", "--request", "job.json"}}) {
        auto run = run_engine(args);
        EXPECT_EQ(run.status, 0);
        ASSERT_EQ(run.events.size(), 1u) << run.out;
        EXPECT_EQ(run.out, std::string("{\"type\": \"version\", \"engine\": \"") + RAVIK_VERSION +
                               "\", \"protocol\": 1}\n");
    }
}

TEST(Request, ValidationOrderAndMessages) {
    TempDir dir;
    auto clip = make_clip(dir / "clip.MP4", 0.5, "64x64");
    std::ofstream(dir / "notes.TXT") << "hello\n";
    std::ofstream(dir / ".mp4") << "x";
    std::ofstream(dir / "talk.doc") << "x";
    fs::create_directory(dir / "folder.mp4");
    Json many = Json::array();
    for (int i = 0; i < 201; ++i) many.push_back(clip.string());

    // Built as JSON, so that a path's backslashes (Windows) are escaped.
    auto with = [](const fs::path& file, const Json& extra) { return request_for({file}, extra); };
    struct Case {
        Json request;
        std::string message;
    } cases[] = {
        {Json{{"files", many}, {"action", "nope"}}, "Choose between 1 and 200 local files."},
        {Json::parse(R"({"files": []})"), "Choose between 1 and 200 local files."},
        {Json::parse(R"({"action": "convert"})"), "Choose between 1 and 200 local files."},
        {with(dir / "gone.mp4", {{"format", "MP4"}}), "Choose a local audio, video, text or subtitle file."},
        {request_for({dir / ".mp4"}), "Choose a local audio, video, text or subtitle file."},
        {request_for({dir / "talk.doc"}), "Choose a local audio, video, text or subtitle file."},
        {request_for({dir / "folder.mp4"}), "Choose a local audio, video, text or subtitle file."},
        {with(clip, {{"action", "bogus"}, {"directory", "/nonexistent"}}), "Unknown action."},
        {with(clip, {{"action", nullptr}}), "Unknown action."},
        {with(clip, {{"directory", "/nonexistent"}, {"format", "nope"}}), "Choose an existing output folder."},
        {with(clip, {{"directory", clip.string()}}), "Choose an existing output folder."},
        {with(clip, {{"directory", "~/Movies"}}), "Choose an existing output folder."},
        {with(clip, {{"directory", 5}}), "Choose an existing output folder."},
        {with(clip, {{"format", "MP4"}}), "Choose a supported output format."},
        {with(clip, {{"format", "wma"}}), "Choose a supported output format."},
        {with(clip, {{"format", "aif"}}), "Choose a supported output format."},
        {with(clip, {{"format", nullptr}}), "Choose a supported output format."},
        {request_for({dir / "notes.TXT"}), "Text and subtitle files can only be translated."},
        {Json::parse(R"({"files": "clip.mp4"})"), "files must be a list of file paths."},
        {Json::parse(R"({"files": [5]})"), "files must be a list of file paths."},
        {Json::parse(R"([1, 2])"), "The request must be a JSON object."},
    };
    for (const auto& c : cases) {
        std::ofstream(dir / "job.json") << c.request.dump();
        auto run = run_engine({"--request", (dir / "job.json").string()});
        EXPECT_EQ(error_of(run), c.message) << c.request.dump();
        EXPECT_FALSE(workspace_left(dir.path));
    }
    std::ofstream(dir / "job.json") << "{\"files\": [";
    auto malformed = run_engine({"--request", (dir / "job.json").string()});
    EXPECT_NE(error_of(malformed).find("not valid JSON"), std::string::npos);
}

TEST(Request, HostileRequestFilesFailAtOnceWithOneError) {
    TempDir dir;
    auto clip = make_clip(dir / "clip.mp4", 0.5, "64x64");
    const std::string files = "\"files\": " + Json::array({clip.string()}).dump();
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    fs::path job = dir / "job.json";
    auto text = [&](const std::string& content) { return [&, content] { std::ofstream(job) << content; }; };
    struct Case {
        std::string what;
        std::function<void()> make;
        std::string message;  // with PATH for the request's path
    } cases[] = {
        {"a deep action", text("{\"action\": " + deep + "}"), "The request file is nested more than 64 levels deep."},
        // Read only once a work folder exists: none may be left behind.
        {"a deep mode", text("{" + files + ", \"action\": \"edit\", \"mode\": " + deep + "}"),
         "The request file is nested more than 64 levels deep."},
        {"a deep file entry", text("{\"files\": [" + deep + "]}"), "The request file is nested more than 64 levels deep."},
        {"a FIFO without a writer", [&] { make_fifo(job); },
         "Could not read the request file PATH: Not a regular file"},
        {"a link to /dev/zero", [&] { make_endless_link(job); },
         "Could not read the request file PATH: Not a regular file"},
        {"a request of 200 MB",
         [&] {
             std::ofstream(job) << "{" << files << ", \"pad\": \"";
             fs::resize_file(job, 200ULL << 20);
         },
         "Could not read the request file PATH: File too large (more than 4 MiB)"},
        {"a byte that is no UTF-8", text("{\"files\": [\"\xff.mp4\"]}"),
         "The request file is not valid JSON: [json.exception.parse_error.101] parse error at line 1, column 13: "
         "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\uFFFD'"},
    };
    for (const auto& c : cases) {
        fs::remove(job);
        c.make();
        auto run = run_engine({"--request", job.string()});
        std::string message = c.message;
        if (auto at = message.find("PATH"); at != std::string::npos) message.replace(at, 4, job.string());
        EXPECT_EQ(run.events.size(), 1u) << c.what;
        EXPECT_EQ(error_of(run), message) << c.what;
        EXPECT_TRUE(ravik::valid_utf8(run.out)) << c.what;
        EXPECT_FALSE(workspace_left(dir.path)) << c.what;
    }
}

TEST(Convert, AllTwelveFormatsWithTheirCodecs) {
    TempDir dir;
    auto clip = make_clip(dir / "clip.mkv", 1.0, "96x64");
    struct Case {
        const char* format;
        const char* video;  // nullptr: no video stream
        const char* audio;
    } cases[] = {
        {"mp3", nullptr, "mp3"},    {"m4a", nullptr, "aac"},       {"ogg", nullptr, "opus"},
        {"opus", nullptr, "opus"},  {"wav", nullptr, "pcm_s16le"}, {"aiff", nullptr, "pcm_s16be"},
        {"flac", nullptr, "flac"},  {"webm", "vp9", "opus"},       {"avi", "mpeg4", "mp3"},
        {"mp4", "h264", "aac"},     {"mov", "h264", "aac"},        {"mkv", "h264", "aac"},
    };
    for (const auto& c : cases) {
        auto run = run_request(request_for({clip}, {{"format", c.format}}), dir.path);
        ASSERT_EQ(run.status, 0) << c.format << run.out;
        auto saved = run.of_type("saved");
        ASSERT_EQ(saved.size(), 1u);
        fs::path result = saved[0]["outputs"][0].get<std::string>();
        EXPECT_EQ(result.filename(), std::string("result.") + c.format);
        Json video = stream_of(result, "video");
        if (c.video) {
            EXPECT_EQ(video["codec_name"], c.video) << c.format;
            EXPECT_EQ(video["pix_fmt"], "yuv420p");
        } else {
            EXPECT_TRUE(video.is_null()) << c.format;
        }
        EXPECT_EQ(stream_of(result, "audio")["codec_name"], c.audio) << c.format;
        EXPECT_EQ(run.last()["outputs"], saved[0]["outputs"]);
        EXPECT_EQ(run.events.front()["type"], "progress");
        EXPECT_EQ(run.events.front()["message"], "Saving copy");
        EXPECT_TRUE(run.events.front()["fraction"].is_null());
    }
    // Each result in a folder of its own: "clip - convert", "clip - convert 2", ...
    auto names = entries(dir.path);
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("clip - convert", 0) == 0; }), 12);
    EXPECT_TRUE(fs::is_directory(dir / "clip - convert 12"));
    EXPECT_FALSE(workspace_left(dir.path));
}

TEST(Convert, OddFrameSizeComesOutEvenAndAudioOnlyRules) {
    TempDir dir;
    auto odd = make_media(dir / "odd.mkv", {"-f", "lavfi", "-i", "testsrc=size=321x241:rate=25:duration=1"}, {"-c:v", "ffv1"});
    auto run = run_request(request_for({odd}, {{"format", "mp4"}}), dir.path);
    ASSERT_EQ(run.status, 0) << run.out;
    Json video = stream_of(run.last()["outputs"][0].get<std::string>(), "video");
    EXPECT_EQ(video["width"], 320);
    EXPECT_EQ(video["height"], 240);
    EXPECT_TRUE(stream_of(run.last()["outputs"][0].get<std::string>(), "audio").is_null());

    EXPECT_EQ(error_of(run_request(request_for({odd}, {{"format", "mp3"}}), dir.path)), "This file has no audio track.");
    auto tone = make_tone(dir / "tone.wav", 0.5);
    EXPECT_EQ(error_of(run_request(request_for({tone}, {{"format", "mov"}}), dir.path)),
              "Choose an audio format for an audio-only file.");
    EXPECT_FALSE(workspace_left(dir.path));
}

TEST(Convert, PreviewCutsTwentySeconds) {
    TempDir dir;
    auto short_clip = make_clip(dir / "short.mp4", 10.0, "64x64", true, 10);
    auto long_clip = make_clip(dir / "long.mp4", 25.0, "64x64", true, 10);
    auto run = run_request(request_for({short_clip, long_clip}, {{"format", "mkv"}, {"preview", true}}), dir.path);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NEAR(duration_of(dir / "short - preview" / "result.mkv"), 10.0, 0.2);
    EXPECT_NEAR(duration_of(dir / "long - preview" / "result.mkv"), 20.0, 0.2);
    EXPECT_EQ(run.of_type("saved").size(), 2u);
    // An audio-only source is cut as WAV, then converted.
    auto tone = make_tone(dir / "tone.flac", 25.0);
    auto audio = run_request(request_for({tone}, {{"format", "m4a"}, {"preview", "yes"}}), dir.path);
    ASSERT_EQ(audio.status, 0) << audio.out;
    EXPECT_NEAR(duration_of(dir / "tone - preview" / "result.m4a"), 20.0, 0.2);
    // The long clip's cut reports fractions of the whole 25-second source,
    // so its first FFmpeg run ends near 20/25, never at the cap.
    size_t i = 0;
    while (run.events[i]["type"] != "saved") ++i;
    ++i;
    ASSERT_TRUE(run.events[i]["fraction"].is_null());
    double cut_max = 0;
    for (++i; run.events[i]["fraction"].is_number(); ++i) cut_max = std::max(cut_max, run.events[i]["fraction"].get<double>());
    EXPECT_GT(cut_max, 0.5);
    EXPECT_LT(cut_max, 0.85);
}

TEST(Convert, LosslessIntermediateOnlyForTrueAndMkv) {
    TempDir dir;
    auto clip = make_clip(dir / "clip.mp4", 0.5, "64x64");
    struct Case {
        Json intermediate;
        const char* format;
        const char* video;
        const char* audio;
    } cases[] = {
        {true, "mkv", "ffv1", "pcm_s16le"},
        {"true", "mkv", "h264", "aac"},
        {1, "mkv", "h264", "aac"},
        {true, "mp4", "h264", "aac"},
    };
    for (const auto& c : cases) {
        auto run = run_request(request_for({clip}, {{"format", c.format}, {"intermediate", c.intermediate}}), dir.path);
        ASSERT_EQ(run.status, 0) << run.out;
        fs::path result = run.last()["outputs"][0].get<std::string>();
        EXPECT_EQ(stream_of(result, "video")["codec_name"], c.video) << c.intermediate.dump();
        EXPECT_EQ(stream_of(result, "audio")["codec_name"], c.audio) << c.intermediate.dump();
    }
    // The preview cut of a lossless job keeps the H.264 row; the result is lossless.
    auto run = run_request(request_for({clip}, {{"format", "mkv"}, {"intermediate", true}, {"preview", 1}}), dir.path);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(stream_of(dir / "clip - preview" / "result.mkv", "video")["codec_name"], "ffv1");
}

TEST(Request, LaterGroupFailsAfterEarlierPublished) {
    TempDir dir;
    auto clip = make_clip(dir / "first.mp4", 0.5, "64x64");
    std::ofstream(dir / "second.srt") << "1\n00:00:00,000 --> 00:00:01,000\nHi\n";
    auto third = make_clip(dir / "third.mp4", 0.5, "64x64");
    auto run = run_request(request_for({clip, dir / "second.srt", third}, {{"format", "mp3"}}), dir.path);
    EXPECT_EQ(error_of(run), "Text and subtitle files can only be translated.");
    auto saved = run.of_type("saved");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(fs::exists(saved[0]["outputs"][0].get<std::string>()));
    EXPECT_FALSE(fs::exists(dir / "third - convert"));
    EXPECT_FALSE(workspace_left(dir.path));
}

TEST(Request, NonAsciiPathsAreWrittenRaw) {
    TempDir dir;
    const fs::path videos = dir / "Vidéos 日本";
    fs::create_directory(videos);
    // Where names may hold a '"' (not on Windows), the published name has it
    // replaced.
    std::string stem = "café \"q\"", published = "café _q_ - convert";
    std::ofstream(videos / ravik::os_path(stem + ".mp4")) << "";
    if (!fs::exists(videos / ravik::os_path(stem + ".mp4"))) stem = "café q", published = "café q - convert";
    auto clip = make_clip(videos / ravik::os_path(stem + ".mp4"), 0.5, "64x64");
    fs::create_directory(dir / "sortie");
    auto run = run_request(request_for({clip}, {{"format", "wav"}, {"directory", (dir / "sortie").string()}}), dir.path);
    ASSERT_EQ(run.status, 0) << run.out;
    std::string expected = ravik::utf8_path(dir / "sortie" / ravik::os_path(published) / "result.wav");
    EXPECT_EQ(run.last()["outputs"][0], expected);
    EXPECT_NE(run.out.find(published), std::string::npos);
    // No character is written as an escape (a "\\" escape may precede a "u").
    for (size_t at = run.out.find('\\'); at != std::string::npos; at = run.out.find('\\', at + 2)) {
        EXPECT_NE(run.out[at + 1], 'u') << run.out;
    }
}

TEST(Request, LongNamesOfWideCharactersFitTheNameLimit) {
    // 83 characters of three bytes: with " - convert" the first 100
    // characters would make a name over the 255-byte limit.
    TempDir dir;
    std::string name;
    for (int i = 0; i < 83; ++i) name += "日";
    auto clip = make_clip(dir / (name + ".mp4"), 0.5, "64x64");
    for (int round = 0; round < 2; ++round) {
        auto run = run_request(request_for({clip}, {{"format", "mp3"}}), dir.path);
        ASSERT_EQ(run.status, 0) << run.out;
        fs::path folder = ravik::os_path(run.last()["outputs"][0].get<std::string>()).parent_path();
        const std::string folder_name = ravik::utf8_path(folder.filename());
        EXPECT_LE(folder_name.size(), 255u);
        EXPECT_EQ(folder_name.rfind(name.substr(0, 3 * 80) + " - convert", 0), 0u) << folder;
    }
    EXPECT_TRUE(fs::is_directory(dir / (name.substr(0, 3 * 80) + " - convert 2")));
}

TEST(Request, RelativeAndTildePaths) {
    TempDir dir;
    fs::create_directory(dir / "in");
    make_clip(dir / "in" / "clip.mp4", 0.5, "64x64");
    fs::create_directory(dir / "out");
    // Where the system makes no symbolic link (Wine), the relative path
    // names the file itself, and only the link's resolution goes unchecked.
    const bool linked = make_file_link(dir / "in" / "clip.mp4", dir / "link.mp4");
    const char* file = linked ? "link.mp4" : "in/../in/clip.mp4";
    std::ofstream(dir / "job.json") << Json{{"files", Json::array({file})}, {"format", "mp3"}, {"directory", "in/../out"}}.dump();
    auto run = run_engine({"--request", "job.json"}, {}, dir.path);
    ASSERT_EQ(run.status, 0) << run.out;
    // The link is resolved: the stem comes from its target's name.
    EXPECT_EQ(run.last()["outputs"][0], (fs::canonical(dir / "out") / "clip - convert" / "result.mp3").string());

    std::ofstream(dir / "job.json") << R"({"files": ["~/clip.mp4"], "format": "mp3"})";
    auto home = run_engine({"--request", "job.json"}, {{HOME_VARIABLE, (dir / "in").string()}}, dir.path);
    ASSERT_EQ(home.status, 0) << home.out;
    EXPECT_TRUE(fs::exists(dir / "in" / "clip - convert" / "result.mp3"));
}
