// --status and --remove, run the way the desktop application runs them.
#include <functional>
#include <sys/stat.h>

#include "local.h"
#include "packs/packs.h"

using namespace testing_support;

namespace {

// Writes a pack folder as a finished download leaves it.
void install(const Installation& engine, const std::string& id, const Json& entry,
             const std::map<std::string, std::string>& contents) {
    fs::path folder = engine.models() / id;
    fs::create_directories(folder);
    for (const auto& [name, bytes] : contents) write_file(folder / name, bytes);
    write_file(folder / "verified.json", ravik::marker_text(entry));
}

Json file_record(const std::string& name, const std::string& bytes) {
    return {{"name", name}, {"size", bytes.size()}, {"url", "https://127.0.0.1:9/" + name}, {"sha256", sha256_hex(bytes)}};
}

TEST(Status, ListsEveryPackInManifestOrder) {
    std::string a = bytes_of(300, 1), b = bytes_of(4000, 2);
    Json manifest = Json::object();
    manifest["zeta"] = pack("Zeta voices", {file_record("a.bin", a), file_record("b.bin", b)},
                            {{"name", "CC-BY-4.0"}, {"by", "Helsinki-NLP"}});
    manifest["alpha"] = pack("Alpha", {}, nullptr);
    manifest["mid"] = pack("Mid", {file_record("b.bin", b)}, Json::array({"MIT", 2}));
    manifest["broken"] = pack("Broken", {file_record("a.bin", a)}, "MIT");
    Installation engine(manifest);
    install(engine, "zeta", manifest["zeta"], {{"a.bin", a}, {"b.bin", b}});
    install(engine, "broken", manifest["broken"], {{"a.bin", a}});
    write_file(engine.models() / "broken" / "verified.json", "");
    fs::create_directories(engine.models() / "mid");

    EngineRun run = engine.run({"--status", "--ignored", "argument"});
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.events.size(), 1u) << run.out;
    EXPECT_EQ(run.out,
              "{\"type\": \"status\", \"packs\": ["
              "{\"id\": \"zeta\", \"title\": \"Zeta voices\", \"ready\": true, \"bytes\": 4300, "
              "\"license\": {\"name\": \"CC-BY-4.0\", \"by\": \"Helsinki-NLP\"}}, "
              "{\"id\": \"alpha\", \"title\": \"Alpha\", \"ready\": false, \"bytes\": 0, \"license\": null}, "
              "{\"id\": \"mid\", \"title\": \"Mid\", \"ready\": false, \"bytes\": 4000, \"license\": [\"MIT\", 2]}, "
              "{\"id\": \"broken\", \"title\": \"Broken\", \"ready\": false, \"bytes\": 300, \"license\": \"MIT\"}]}\n");
}

TEST(Status, AChangedDigestMakesAnInstalledPackNotReady) {
    std::string a = bytes_of(300, 1);
    Json manifest = {{"voice", pack("Voice", {file_record("a.bin", a)})}};
    Installation engine(manifest);
    install(engine, "voice", manifest["voice"], {{"a.bin", a}});
    EXPECT_EQ(engine.run({"--status"}).last()["packs"][0]["ready"], true);
    manifest["voice"]["files"][0]["sha256"] = sha256_hex("other");
    engine.set_manifest(manifest);
    EXPECT_EQ(engine.run({"--status"}).last()["packs"][0]["ready"], false);
}

TEST(Status, ManifestsItCannotReadEndInAnError) {
    struct Case {
        std::string what;
        std::optional<std::string> text;
        std::string message_part;
    } cases[] = {
        {"an empty object", "{}", ""},
        {"missing", std::nullopt, "No such file or directory"},
        {"not JSON", "{\"a\": [", "parse error"},
        {"an entry without files", "{\"a\": {\"title\": \"A\", \"license\": \"MIT\"}}", "has no files list"},
        {"a file without a size",
         "{\"a\": {\"title\": \"A\", \"license\": \"MIT\", \"files\": [{\"name\": \"x\", \"url\": \"u\"}]}}",
         "no valid size"},
    };
    for (const Case& c : cases) {
        Installation engine(Json::object());
        fs::path file = engine.exe.parent_path() / "models.json";
        fs::remove(file);
        if (c.text) write_file(file, *c.text);
        EngineRun run = engine.run({"--status"});
        ASSERT_EQ(run.events.size(), 1u) << c.what;
        if (c.message_part.empty()) {
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(run.out, "{\"type\": \"status\", \"packs\": []}\n");
        } else {
            EXPECT_EQ(run.status, 1) << c.what;
            EXPECT_EQ(run.last()["type"], "error");
            EXPECT_NE(run.last()["message"].get<std::string>().find(c.message_part), std::string::npos)
                << c.what << ": " << run.out;
        }
        EXPECT_FALSE(fs::exists(engine.data())) << c.what;
    }
}

// Nothing the engine reads may block it, exhaust its memory or its stack.
TEST(Packs, HostileManifestsEndEveryCommandWithOneError) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> make;
        std::string message;  // with PATH for the manifest's path
    } cases[] = {
        {"a deep member",
         [&](const fs::path& p) { write_file(p, R"({"voice": {"title": "V", "files": [], "license": )" + deep + "}}"); },
         "The pack manifest is nested more than 64 levels deep."},
        {"a FIFO", [](const fs::path& p) { make_fifo(p); },
         "Could not read the pack manifest PATH: Not a regular file"},
        {"a link to /dev/zero", [](const fs::path& p) { make_endless_link(p); },
         "Could not read the pack manifest PATH: Not a regular file"},
        {"200 MB",
         [](const fs::path& p) {
             write_file(p, "{");
             fs::resize_file(p, 200ULL << 20);
         },
         "Could not read the pack manifest PATH: File too large (more than 4 MiB)"},
    };
    for (const Case& c : cases) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--status"}, {"--download", "voice"}, {"--remove", "voice"}}) {
            Installation engine(Json::object());
            fs::path file = engine.exe.parent_path() / "models.json";
            fs::remove(file);
            c.make(file);
            std::string message = c.message;
            if (auto at = message.find("PATH"); at != std::string::npos) message.replace(at, 4, file.string());
            EngineRun run = engine.run(args);
            EXPECT_EQ(run.status, 1) << c.what << " " << args[0];
            EXPECT_EQ(run.out, "{\"type\": \"error\", \"message\": " + ravik::json_text(message) + "}\n")
                << c.what << " " << args[0];
        }
    }
}

// An id or file name that could not be the same folder or file on every
// system fails every command that reaches it, before anything is made;
// --remove reads only the id.
TEST(Packs, NamesThatAreNoPortableFolderEndEveryCommandWithOneError) {
    struct Case {
        std::string id, file, message;
    } cases[] = {
        {"evil\n", "a.bin", "The pack manifest gives the pack id \"evil\n\", which cannot name a file or folder on every system."},
        {"CON", "a.bin", "The pack manifest gives the pack id \"CON\", which cannot name a file or folder on every system."},
        {".download-Ab12Cd", "a.bin",
         "The pack manifest gives the pack id \".download-Ab12Cd\", which cannot name a file or folder on every system."},
        {"voice", "model.bin.", "The pack manifest gives the file name \"model.bin.\", which cannot name a file or folder on every system."},
    };
    for (const Case& c : cases) {
        Json manifest = Json::object();
        manifest[c.id] = pack("Voice", {file_record(c.file, "x")});
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"--status"}, {"--download", c.id}, {"--remove", c.id}}) {
            if (args[0] == "--remove" && c.id == "voice") continue;
            Installation engine(manifest);
            EngineRun run = engine.run(args);
            EXPECT_EQ(run.status, 1) << args[0] << " " << c.id;
            EXPECT_EQ(run.out, "{\"type\": \"error\", \"message\": " + ravik::json_text(c.message) + "}\n")
                << args[0] << " " << c.id;
            EXPECT_FALSE(fs::exists(engine.data())) << args[0] << " " << c.id;
        }
    }
}

TEST(Status, MarkersThatCannotBeReadMakeAPackNotReady) {
    Json manifest = {{"voice", pack("Voice", {})}};
    for (const auto& make : std::vector<std::function<void(const fs::path&)>>{
             [](const fs::path& p) { make_fifo(p); },
             [](const fs::path& p) { make_endless_link(p); },
             [](const fs::path& p) {
                 write_file(p, R"({"title": "Voice", "files": [], "license": )" + std::string(100000, '[') +
                                   std::string(100000, ']') + "}");
             },
         }) {
        Installation engine(manifest);
        fs::create_directories(engine.models() / "voice");
        make(engine.models() / "voice" / "verified.json");
        EngineRun run = engine.run({"--status"});
        EXPECT_EQ(run.status, 0) << run.out;
        ASSERT_EQ(run.events.size(), 1u) << run.out;
        EXPECT_EQ(run.last()["packs"][0]["ready"], false);
    }
}

TEST(Remove, DeletesThePackFolderWhateverItsState) {
    std::string a = bytes_of(300, 1);
    Json manifest = {{"voice", pack("Voice", {file_record("a.bin", a)})}, {"other", pack("Other", {})}};
    Installation engine(manifest);
    install(engine, "voice", manifest["voice"], {{"a.bin", a}, {"extra.txt", "x"}});
    fs::create_directories(engine.models() / "voice" / "sub" / "deeper");
    install(engine, "other", manifest["other"], {});

    EngineRun run = engine.run({"--remove", "voice"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "{\"type\": \"done\", \"outputs\": []}\n");
    EXPECT_FALSE(fs::exists(engine.models() / "voice"));
    EXPECT_TRUE(fs::exists(engine.models() / "other" / "verified.json"));

    // Not installed, or already gone: the same "done".
    EXPECT_EQ(engine.run({"--remove", "voice"}).out, "{\"type\": \"done\", \"outputs\": []}\n");
}

TEST(Remove, AnIdTheManifestLacksIsUnknownAndItsFolderStays) {
    Installation engine(Json{{"voice", pack("Voice", {})}});
    fs::create_directories(engine.models() / "stray");
    write_file(engine.models() / "stray" / "keep.bin", "keep");
    EngineRun run = engine.run({"--remove", "stray"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "{\"type\": \"error\", \"message\": \"Unknown pack.\"}\n");
    EXPECT_EQ(read_file(engine.models() / "stray" / "keep.bin"), "keep");
}

}  // namespace
