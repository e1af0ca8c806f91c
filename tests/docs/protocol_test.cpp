// The examples of docs/protocol.md, run through the engine the way an
// application runs it: each request (or command) on inputs made here, with
// the packs it needs installed, and its events compared with the ones the
// document shows.
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "packs/local.h"
#include "packs/packs.h"
#include "platform/platform.h"
#include "speech/pair.h"
#include "support/installation.h"
#include "support/ready_pack.h"
#include "support/support.h"

using testing_support::Engine;
using testing_support::EngineRun;
using testing_support::FIXTURES;
using testing_support::Installation;
using testing_support::Json;
using testing_support::ready_pack;
using testing_support::LocalServer;
using testing_support::TempDir;
using ravik::os_path;
using ravik::utf8_path;
namespace fs = std::filesystem;

namespace {

const fs::path DOCUMENT = testing_support::SOURCE_DIR / "docs" / "protocol.md";
// The folder the examples write paths in; the test puts a scratch folder there.
const std::string HOME = "/home/ana/";
const std::set<std::string> NEEDS{"silero", "whisper", "recognition", "pair", "server"};

struct Example {
    std::string name;
    int line = 0;  // of its events block
    std::optional<Json> request;
    std::vector<std::string> command;  // the words after "ravik"; empty for --request
    std::set<std::string> needs;
    std::vector<Json> events;
};

// How a failing test names its example.
void PrintTo(const Example& example, std::ostream* out) {
    *out << example.name << " (docs/protocol.md line " << example.line << ")";
}

struct Document {
    std::vector<Example> examples;
    std::vector<std::string> problems;
    size_t plain_blocks = 0;  // plain json blocks, each valid JSON
};

std::vector<std::string> words_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// "### `--download PACK`" -> "download_PACK".
std::string identifier(const std::string& heading) {
    std::string name;
    for (char c : heading) {
        const bool word = std::isalnum(static_cast<unsigned char>(c));
        if (word && (!name.empty() || std::isalpha(static_cast<unsigned char>(c)))) name += c;
        if (!word && !name.empty() && name.back() != '_') name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name.empty() ? "example" : name;
}

// The fenced blocks of the document: a `json request` or `sh command` block
// opens an example, the `json events` block after it closes it.
Document read_document() {
    Document doc;
    std::ifstream in(DOCUMENT);
    if (!in) {
        doc.problems.push_back("cannot read " + DOCUMENT.string());
        return doc;
    }
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);

    std::string heading = "example";
    std::map<std::string, int> per_heading;
    Example open;
    bool has_open = false;
    auto problem = [&](size_t at, const std::string& what) {
        doc.problems.push_back("docs/protocol.md line " + std::to_string(at + 1) + ": " + what);
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.starts_with("#")) {
            heading = identifier(line);
            continue;
        }
        if (!line.starts_with("```")) continue;
        const size_t start = i;
        const std::vector<std::string> info = words_of(line.substr(3));
        std::string body;
        for (++i; i < lines.size() && lines[i] != "```"; ++i) body += lines[i] + "\n";
        if (i == lines.size()) {
            problem(start, "a block that is never closed");
            break;
        }
        const std::string kind = info.empty() ? "" : info[0];
        std::string role;
        std::set<std::string> needs;
        for (size_t w = 1; w < info.size(); ++w) {
            if (info[w].starts_with("needs=")) {
                std::istringstream list(info[w].substr(6));
                for (std::string need; std::getline(list, need, ',');) {
                    if (!NEEDS.contains(need)) problem(start, "unknown need \"" + need + "\"");
                    needs.insert(need);
                }
            } else if (role.empty()) {
                role = info[w];
            } else {
                problem(start, "unknown word \"" + info[w] + "\" in the info string");
            }
        }
        if (kind == "json" && role.empty()) {
            if (!Json::accept(body)) problem(start, "a json block that is not valid JSON");
            ++doc.plain_blocks;
            continue;
        }
        const bool opens = (kind == "json" && role == "request") || (kind == "sh" && role == "command");
        if (!opens && !(kind == "json" && role == "events")) {
            if (kind == "json") problem(start, "a json block of unknown role \"" + role + "\"");
            continue;  // other code, such as shell lines to type
        }
        if (!has_open) open = Example{};
        has_open = true;
        open.needs.insert(needs.begin(), needs.end());
        if (kind == "sh") {
            std::vector<std::string> words = words_of(body);
            if (body.find('\n') != body.size() - 1 || words.empty() || words[0] != "ravik") {
                problem(start, "a command block is one line starting with \"ravik \"");
            } else if (!open.command.empty()) {
                problem(start, "a second command in one example");
            } else {
                open.command.assign(words.begin() + 1, words.end());
            }
        } else if (role == "request") {
            if (open.request) problem(start, "a second request in one example");
            if (!Json::accept(body) || !Json::parse(body).is_object()) {
                problem(start, "a request that is not one JSON object");
            } else {
                open.request = Json::parse(body);
            }
        } else {
            std::istringstream events(body);
            for (std::string event; std::getline(events, event);) {
                if (!Json::accept(event) || !Json::parse(event).is_object() || !Json::parse(event).contains("type")) {
                    problem(start, "an events line that is no event: " + event);
                } else {
                    open.events.push_back(Json::parse(event));
                }
            }
            // A request command may name a file the test has not written
            // (a folder, a missing file); the request file is job.json.
            const bool is_request =
                open.command.empty() ||
                (open.command[0] == "--request" && open.command.size() > 1 && open.command[1] == HOME + "job.json");
            if (open.events.empty()) {
                problem(start, "an events block without events");
            } else if (is_request && !open.request) {
                problem(start, "events of a request that the example does not show");
            } else {
                open.line = int(start + 1);
                open.name = heading + "_" + std::to_string(++per_heading[heading]);
                doc.examples.push_back(open);
            }
            has_open = false;
        }
    }
    if (has_open) problem(lines.size() - 1, "an example without its events block");
    return doc;
}

const Document& document() {
    static const Document doc = read_document();
    return doc;
}

// The text with the document's paths turned into those of the scratch folder
// that stands for the folder they name, in the system's own form, wherever
// they stand: a message may quote a path, which then ends at a colon.
std::string local(const std::string& text, const fs::path& home) {
    const std::string folder = utf8_path(home / "");
    std::string out;
    size_t from = 0;
    for (size_t at; (at = text.find(HOME, from)) != std::string::npos;) {
        out.append(text, from, at - from);
        from = std::min(text.find(':', at), text.size());
        out += testing_support::system_path(folder + text.substr(at + HOME.size(), from - at - HOME.size()));
    }
    return out.append(text, from);
}

Json localized(const Json& value, const fs::path& home) {
    if (value.is_string()) return local(value.get<std::string>(), home);
    Json out = value;
    if (value.is_array()) {
        for (auto& item : out) item = localized(item, home);
    } else if (value.is_object()) {
        for (auto& [key, item] : out.items()) item = localized(item, home);
    }
    return out;
}

// An input whose name is 83 characters of three bytes each, too long for a
// result folder name of at most 255 bytes.
std::string wide_name() {
    std::string name;
    for (int i = 0; i < 83; ++i) name += "語";
    return name + ".wav";
}

fs::path speak(const fs::path& out, const std::string& text) {
    testing_support::run_tool({"espeak-ng", "-w", out.string(), text});
    return out;
}

// The inputs the examples name, as the document describes them.
void make_input(const fs::path& out) {
    using testing_support::make_media;
    const std::string name = utf8_path(out.filename());
    TempDir scratch;
    if (name == "talk.mp4") {
        const fs::path first = speak(scratch / "first.wav", "Welcome to the show.");
        const fs::path second = speak(scratch / "second.wav", "Thanks for watching, and see you soon.");
        make_media(out,
                   {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=6", "-i", first.string(), "-f",
                    "lavfi", "-i", "anullsrc=r=22050:cl=mono:d=1.5", "-i", second.string()},
                   {"-filter_complex", "[1:a][2:a][3:a]concat=n=3:v=0:a=1,aresample=48000,apad[a]", "-map", "0:v",
                    "-map", "[a]", "-t", "6", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast",
                    "-c:a", "aac"});
    } else if (name == "screen.mp4") {
        make_media(out, {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3"},
                   {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast"});
    } else if (name == "lecture.mp4") {
        make_media(out,
                   {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=40", "-f", "lavfi", "-i",
                    "sine=duration=40"},
                   {"-shortest", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
    } else if (name == "voice.wav") {
        speak(out, "Please keep the noise down while we record.");
    } else if (name == wide_name()) {
        // espeak-ng cuts long output names short.
        fs::copy_file(speak(scratch / "voice.wav", "Please keep the noise down while we record."), out);
    } else if (name == "silence.wav") {
        make_media(out, {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono:d=4"});
    } else if (name == "talk.srt") {
        testing_support::write_file(out, "1\n00:00:01,000 --> 00:00:02,500\n" +
                                             speech_tests::repeat(speech_tests::ARABIC, 6) +
                                             "\n\n2\n00:00:03,000 --> 00:00:04,200\nمنو\n");
    } else if (name == "notes.txt") {
        testing_support::write_file(out, speech_tests::repeat(speech_tests::ARABIC, 6) + "\nمنو\n");
    }
}

// The engine an example runs, with the packs it needs. The shipped engine and
// manifest unless the example needs a pack entry of the test's own (the empty
// whisper model, the test pair, addresses on the local server).
struct Setup {
    std::unique_ptr<speech_tests::PairPack> pair;
    std::unique_ptr<LocalServer> server;
    std::unique_ptr<Installation> copy;
    fs::path exe = testing_support::ENGINE;
    fs::path data;
    std::map<std::string, std::string> env;

    Setup(const std::set<std::string>& needs, const fs::path& home) {
        const Json shipped = Json::parse(testing_support::read_file(exe.parent_path() / "models.json"));
        Json manifest = shipped;
        const bool whisper = needs.contains("whisper") || needs.contains("recognition");
        std::vector<fs::path> pair_files;
        if (needs.contains("pair")) {
            pair = std::make_unique<speech_tests::PairPack>();
            std::vector<Json> records;
            for (const std::string& name : speech_tests::PAIR_FILES) {
                pair_files.push_back(pair->folder / name);
                records.push_back({{"name", name}, {"size", fs::file_size(pair->folder / name)}});
            }
            manifest["ar-en"] = testing_support::pack("Arabic to English", records);
        }
        if (needs.contains("server")) {
            server = std::make_unique<LocalServer>();
            for (auto& [id, entry] : manifest.items()) {
                for (Json& file : entry["files"]) {
                    const std::string name = file["name"];
                    if (id == "silero") server->put(name, testing_support::read_file(testing_support::SILERO_MODEL));
                    file["url"] = server->url("/files/" + name);
                }
            }
        }
        if (manifest != shipped) {
            copy = std::make_unique<Installation>(manifest);
            exe = copy->exe;
            data = copy->data();
            env = copy->env(server ? std::optional<fs::path>(server->ca()) : std::nullopt);
        } else {
            data = home / "data";
            env = {{"RAVIK_DATA_DIR", data.string()}};
        }
        if (needs.contains("silero")) ready_pack(data, "silero", manifest["silero"], {testing_support::SILERO_MODEL});
        if (whisper) ready_pack(data, "whisper", manifest["whisper"], {testing_support::WHISPER_MODEL});
        if (pair) ready_pack(data, "ar-en", manifest["ar-en"], pair_files);
    }
};

// Events as the document shows them: a progress event stands for the run
// of events with its message and kind of fraction, whose values may differ.
// Reports with a number that follow a start (the same message, no number)
// come as often as FFmpeg's clock ticks, so how many fall between the
// engine's own events depends on the machine's speed: only the first after
// each start is shown.
std::vector<Json> shape(const std::vector<Json>& events) {
    std::vector<Json> out;
    std::set<std::string> started, reported;
    for (Json event : events) {
        if (event["type"] == "progress") {
            const std::string message = event["message"];
            if (event["fraction"].is_null()) {
                started.insert(message);
                reported.erase(message);
            } else {
                if (started.contains(message) && !reported.insert(message).second) continue;
                event["fraction"] = "a number";
            }
        }
        if (out.empty() || out.back() != event) out.push_back(event);
    }
    return out;
}

std::string lines_of(const std::vector<Json>& events) {
    std::string text;
    for (const Json& event : events) text += "\n  " + event.dump();
    return text;
}

// Scratch entries the engine left in a folder.
std::vector<std::string> scratch_in(const fs::path& folder) {
    std::vector<std::string> left;
    if (!fs::is_directory(folder)) return left;
    for (const std::string& name : testing_support::entries(folder)) {
        if (name.starts_with(".ravik-") || name.starts_with(".download-")) left.push_back(name);
    }
    return left;
}

void run_example(const Example& example) {
    TempDir home;
    fs::create_directories(home / "Videos");
    fs::create_directories(home / "Exports");
    Setup setup(example.needs, home.path);

    std::vector<std::string> args{"--request", (home / "job.json").string()};
    if (!example.command.empty()) args = localized(Json(example.command), home.path).get<std::vector<std::string>>();
    if (example.request) {
        const Json request = localized(*example.request, home.path);
        std::vector<Json> inputs;
        if (request.contains("files") && request["files"].is_array()) inputs = request["files"].get<std::vector<Json>>();
        if (request.contains("replacement")) inputs.push_back(request["replacement"]);
        for (const Json& input : inputs) {
            if (input.is_string() && os_path(input.get<std::string>()).parent_path() == home / "Videos") {
                make_input(os_path(input.get<std::string>()));
            }
        }
        testing_support::write_file(home / "job.json", request.dump());
    }
    std::optional<fs::path> marker;
    if (auto at = std::find(args.begin(), args.end(), "--cancel-file"); at != args.end() && at + 1 != args.end()) {
        marker = os_path(*(at + 1));
    }

    Engine engine(args, setup.env, home.path, setup.exe);
    while (auto event = engine.next_event()) {
        if (marker && (*event)["type"] == "progress" && (*event)["fraction"].is_number() && !fs::exists(*marker)) {
            std::ofstream(*marker) << "";
        }
    }
    const EngineRun run = engine.finish();

    const std::vector<Json> expected = shape(localized(Json(example.events), home.path).get<std::vector<Json>>());
    const std::vector<Json> actual = shape(run.events);
    EXPECT_EQ(actual, expected) << "the engine wrote:" << lines_of(run.events) << "\nthe document shows:"
                                << lines_of(expected);
    EXPECT_EQ(run.status, example.events.back()["type"] == "error" ? 1 : 0) << run.out;
    for (const Json& event : run.events) {
        if (event["type"] == "progress" && event["fraction"].is_number()) {
            // An encoder's start-up delay may put FFmpeg's first output time a
            // little before zero.
            EXPECT_GT(event["fraction"].get<double>(), -0.1) << event.dump();
            EXPECT_LE(event["fraction"].get<double>(), 1.0) << event.dump();
        }
        if (event["type"] == "done") {
            for (const Json& path : event["outputs"]) {
                EXPECT_TRUE(fs::is_regular_file(os_path(path.get<std::string>()))) << path;
            }
        }
    }
    for (const fs::path& folder : {home / "Videos", home / "Exports", setup.data / "models"}) {
        EXPECT_EQ(scratch_in(folder), std::vector<std::string>{}) << folder;
    }
}

class ProtocolExample : public testing::TestWithParam<Example> {};

}  // namespace

TEST(ProtocolDocument, ExamplesAreWellFormedAndCoverEveryCommand) {
    const Document& doc = document();
    EXPECT_EQ(doc.problems, std::vector<std::string>{});
    std::set<std::string> shown;
    for (const Example& example : doc.examples) {
        if (example.request) shown.insert(example.request->value("action", "convert"));
        if (!example.command.empty()) shown.insert(example.command[0]);
    }
    for (const std::string wanted : {"convert", "compress", "audio", "edit", "normalize", "denoise", "pauses",
                                     "captions", "translate", "--status", "--download", "--remove", "--request"}) {
        EXPECT_TRUE(shown.contains(wanted)) << "no example of " << wanted;
    }
    EXPECT_GT(doc.plain_blocks, 0u);
}

TEST_P(ProtocolExample, RunsAsShown) {
    SCOPED_TRACE("docs/protocol.md line " + std::to_string(GetParam().line));
    run_example(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Document, ProtocolExample, testing::ValuesIn(document().examples),
                         [](const testing::TestParamInfo<Example>& info) { return info.param.name; });
