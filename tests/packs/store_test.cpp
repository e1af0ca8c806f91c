// The store read through the library: data root, readiness, the marker
// comparison and the marker's text.
#include <cstdlib>
#include <functional>

#include "local.h"
#include "packs/packs.h"
#include "platform/platform.h"

using namespace testing_support;
using ravik::Failure;

namespace {

// Sets environment variables for one scope and puts the old values back.
struct Environment {
    std::map<std::string, std::optional<std::string>> saved;
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved.contains(name)) {
            saved[name] = ravik::environment_variable(name);
        }
        ravik::set_environment_variable(name, value);
    }
    ~Environment() {
        for (const auto& [name, value] : saved) ravik::set_environment_variable(name, value);
    }
};

TEST(DataRoot, FollowsTheVariablesInOrder) {
    using V = std::optional<std::string>;
    // The same rule on Linux and Windows: RAVIK_DATA_DIR, then LOCALAPPDATA,
    // then the home folder's .local/share; the home folder is HOME's on
    // Linux, USERPROFILE's on Windows (HOME_VARIABLE).
    struct Case {
        V own, local, home;
        std::string expected;
    } cases[] = {
        {"/srv/ravik", "/l", "/h", "/srv/ravik"},
        {"relative/data", std::nullopt, "/h", "relative/data"},
        {"~/data", std::nullopt, "/h", "~/data"},
        {"", "/l", "/h", "/l/Ravik"},
        {std::nullopt, "/l", "/h", "/l/Ravik"},
        {std::nullopt, "", "/h", "Ravik"},
        {std::nullopt, std::nullopt, "/h", "/h/.local/share/Ravik"},
        {"", std::nullopt, "/home/someone", "/home/someone/.local/share/Ravik"},
    };
    for (const Case& c : cases) {
        Environment env;
        env.set("RAVIK_DATA_DIR", c.own);
        env.set("LOCALAPPDATA", c.local);
        env.set(HOME_VARIABLE, c.home);
        EXPECT_EQ(ravik::data_root(), fs::path(c.expected)) << c.expected;
        EXPECT_EQ(ravik::model_dir("silero"), fs::path(c.expected) / "models" / "silero");
    }
}

TEST(DataRoot, PackIdsThatCannotBeAFolderEverywhereAreRefused) {
    Environment env;
    env.set("RAVIK_DATA_DIR", "/data");
    const std::string refused[] = {
        "", ".", "..", "a/b", "../x", "a\\b", ".download-Ab12Cd", ".hidden", "evil\n", "tab\there", "bell\x07",
        "del\x7f", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b", "a|b", "dot.", "space ",
        "CON", "con", "nul.txt", "Aux.tar.gz", "prn ", "COM1", "com9.bin", "LPT0", "lpt\xC2\xB9", "conin$",
        std::string(101, 'a'),
    };
    for (const std::string& id : refused) {
        EXPECT_EQ(failure_of([&] { ravik::model_dir(id); }),
                  "The pack manifest gives the pack id \"" + id + "\", which cannot name a file or folder on every system.")
            << ravik::json_text(id);
    }
    // The message stops at a NUL byte, as every C string does.
    EXPECT_THROW(ravik::model_dir(std::string("nul\0byte", 8)), Failure);
    const std::string accepted[] = {"silero", "en-es", "whisper.large", "console", "com10", "lpt", "nul_", "a b",
                                    "語", std::string(100, 'a')};
    // The id is UTF-8 text: its folder's name is the same characters.
    for (const std::string& id : accepted) {
        const fs::path folder = ravik::model_dir(id);
        EXPECT_EQ(folder.parent_path(), fs::path("/data") / "models") << id;
        EXPECT_EQ(ravik::utf8_path(folder.filename()), id);
    }
    EXPECT_EQ(ravik::model_dir("語").filename(), fs::path(u8"語"));
}

// One pack "voice" of three files, installed as a download would leave it,
// then changed by each case.
struct Store {
    TempDir dir;
    Environment env;
    fs::path manifest = dir / "models.json";
    fs::path folder = dir / "data" / "models" / "voice";
    Json entry;
    Store() {
        env.set("RAVIK_DATA_DIR", (dir / "data").string());
        std::vector<Json> files;
        for (auto [name, size] : {std::pair{"a.onnx", 1000}, {"b.bin", 1}, {"empty.txt", 0}}) {
            std::string bytes = bytes_of(static_cast<size_t>(size), 7);
            files.push_back(Json{{"name", name}, {"size", size}, {"url", "https://127.0.0.1:9/" + std::string(name)},
                             {"sha256", sha256_hex(bytes)}});
            fs::create_directories(folder);
            write_file(folder / name, bytes);
        }
        entry = pack("Voice", files, {{"name", "MIT"}, {"versions", {5, 1.5}}});
        Json all = Json::object();
        all["voice"] = entry;
        all["other"] = pack("Other", {});
        write_manifest(all);
        write_file(folder / "verified.json", ravik::marker_text(entry));
    }
    void write_manifest(const Json& all) const { write_file(manifest, all.dump(2)); }
    bool ready() const { return ravik::ready("voice", manifest); }
};

// Reverses the member order of every object, recursively.
Json reversed(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& item : value) out.push_back(reversed(item));
        return out;
    }
    if (!value.is_object()) return value;
    Json out = Json::object();
    std::vector<std::pair<std::string, Json>> members;
    for (const auto& [key, item] : value.items()) members.emplace_back(key, reversed(item));
    for (auto it = members.rbegin(); it != members.rend(); ++it) out[it->first] = it->second;
    return out;
}

TEST(Readiness, FilesAndMarkerDecide) {
    struct Case {
        std::string what;
        std::function<void(Store&)> change;
        bool ready;
    } cases[] = {
        {"as installed", [](Store&) {}, true},
        {"no marker", [](Store& s) { fs::remove(s.folder / "verified.json"); }, false},
        {"marker members in another order",
         [](Store& s) {
             Json marker = reversed(s.entry);
             ASSERT_NE(marker.dump(), s.entry.dump());
             write_file(s.folder / "verified.json", marker.dump(4));
         },
         true},
        {"marker numbers written as reals",
         [](Store& s) {
             std::string text = ravik::marker_text(s.entry);
             auto at = text.find("\"size\": 1000");
             ASSERT_NE(at, std::string::npos);
             text.replace(at, 12, "\"size\": 1000.0");
             write_file(s.folder / "verified.json", text);
         },
         true},
        {"a file one byte short", [](Store& s) { fs::resize_file(s.folder / "a.onnx", 999); }, false},
        {"a file one byte long", [](Store& s) { fs::resize_file(s.folder / "a.onnx", 1001); }, false},
        {"a file missing", [](Store& s) { fs::remove(s.folder / "b.bin"); }, false},
        {"a zero-byte file missing", [](Store& s) { fs::remove(s.folder / "empty.txt"); }, false},
        {"a file replaced by a folder",
         [](Store& s) {
             fs::remove(s.folder / "b.bin");
             fs::create_directory(s.folder / "b.bin");
         },
         false},
        {"a file replaced by a link to a file of its size",
         [](Store& s) {
             fs::rename(s.folder / "a.onnx", s.dir / "a.onnx");
             // Where the system makes no symbolic link (Wine), a hard link:
             // still the file reached through a link in the pack folder.
             if (!make_file_link(s.dir / "a.onnx", s.folder / "a.onnx"))
                 fs::create_hard_link(s.dir / "a.onnx", s.folder / "a.onnx");
         },
         true},
        {"an extra file", [](Store& s) { write_file(s.folder / "notes.txt", "mine"); }, true},
        {"an empty marker", [](Store& s) { write_file(s.folder / "verified.json", ""); }, false},
        {"a marker that is not JSON", [](Store& s) { write_file(s.folder / "verified.json", "{\"title\": "); }, false},
        {"a marker that is a FIFO",
         [](Store& s) {
             fs::remove(s.folder / "verified.json");
             make_fifo(s.folder / "verified.json");
         },
         false},
        {"a marker linked to /dev/zero",
         [](Store& s) {
             fs::remove(s.folder / "verified.json");
             make_endless_link(s.folder / "verified.json");
         },
         false},
        {"a marker larger than any JSON file read",
         [](Store& s) {
             std::string text = ravik::marker_text(s.entry);
             write_file(s.folder / "verified.json", text + std::string(ravik::JSON_FILE_BYTES, ' '));
         },
         false},
        {"a marker nested deeper than any JSON read",
         [](Store& s) {
             write_file(s.folder / "verified.json",
                        "{\"title\": \"Voice\", \"license\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
         },
         false},
        {"a marker that is a folder",
         [](Store& s) {
             fs::remove(s.folder / "verified.json");
             fs::create_directory(s.folder / "verified.json");
         },
         false},
        {"a marker with one member more",
         [](Store& s) {
             Json marker = s.entry;
             marker["extra"] = true;
             write_file(s.folder / "verified.json", marker.dump());
         },
         false},
        {"a marker with one file less",
         [](Store& s) {
             Json marker = s.entry;
             marker["files"].erase(2);
             write_file(s.folder / "verified.json", marker.dump());
         },
         false},
        {"a digest changed in the manifest after installation",
         [](Store& s) {
             Json all = ravik::packs(s.manifest);
             all["voice"]["files"][1]["sha256"] = std::string(64, '0');
             s.write_manifest(all);
         },
         false},
        {"a title changed in the manifest after installation",
         [](Store& s) {
             Json all = ravik::packs(s.manifest);
             all["voice"]["title"] = "Voice 2";
             s.write_manifest(all);
         },
         false},
        {"a licence member reordered in the manifest",
         [](Store& s) {
             Json all = ravik::packs(s.manifest);
             all["voice"]["license"] = reversed(all["voice"]["license"]);
             s.write_manifest(all);
         },
         true},
        {"no pack folder", [](Store& s) { fs::remove_all(s.folder); }, false},
    };
    for (const Case& c : cases) {
        Store store;
        c.change(store);
        EXPECT_EQ(store.ready(), c.ready) << c.what;
    }
}

TEST(Readiness, AnEmptyPackNeedsOnlyItsMarker) {
    Store store;
    fs::path folder = store.folder.parent_path() / "other";
    EXPECT_FALSE(ravik::ready("other", store.manifest));
    fs::create_directories(folder);
    write_file(folder / "verified.json", ravik::marker_text(pack("Other", {})));
    EXPECT_TRUE(ravik::ready("other", store.manifest));
}

TEST(Require, GivesTheFolderOfAReadyPackOnly) {
    Store store;
    EXPECT_EQ(ravik::require("voice", store.manifest), store.folder);
    fs::resize_file(store.folder / "a.onnx", 10);
    try {
        ravik::require("voice", store.manifest);
        FAIL() << "a pack that is not ready was handed out";
    } catch (const Failure& failure) {
        EXPECT_STREQ(failure.what(), "Download the Voice pack in Offline tools first.");
    }
}

TEST(Manifest, BadManifestsFailReadinessButNeverTheMarkerComparison) {
    struct Case {
        std::string what;
        std::string text;  // the manifest's content; empty: no manifest at all
        std::string message_part;
    } cases[] = {
        {"missing", "", "No such file or directory"},
        {"not JSON", "{\"voice\": ", "parse error"},
        {"not an object", "[1, 2]", "is not a JSON object"},
        {"no such pack", "{\"other\": {\"title\": \"O\", \"license\": 1, \"files\": []}}", "no pack \"voice\""},
        {"an entry without files", "{\"voice\": {\"title\": \"V\", \"license\": 1}}", "has no files list"},
        {"an entry without a title", "{\"voice\": {\"license\": 1, \"files\": []}}", "has no title"},
        {"an entry without a licence", "{\"voice\": {\"title\": \"V\", \"files\": []}}", "has no license"},
        {"a file without a size", "{\"voice\": {\"title\": \"V\", \"license\": 1, \"files\": [{\"name\": \"a\"}]}}",
         "no valid size for \"a\""},
        {"a file with a negative size",
         "{\"voice\": {\"title\": \"V\", \"license\": 1, \"files\": [{\"name\": \"a\", \"size\": -1}]}}",
         "no valid size for \"a\""},
        {"a file with a fractional size",
         "{\"voice\": {\"title\": \"V\", \"license\": 1, \"files\": [{\"name\": \"a\", \"size\": 1.5}]}}",
         "no valid size for \"a\""},
        {"a file without a name", "{\"voice\": {\"title\": \"V\", \"license\": 1, \"files\": [{\"size\": 1}]}}",
         "a file without a name"},
        {"a file name outside the folder",
         "{\"voice\": {\"title\": \"V\", \"license\": 1, \"files\": [{\"name\": \"../a\", \"size\": 1}]}}",
         "cannot name a file"},
    };
    for (const Case& c : cases) {
        Store store;
        fs::remove(store.manifest);
        if (!c.text.empty()) write_file(store.manifest, c.text);
        try {
            ravik::ready("voice", store.manifest);
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const std::exception& failure) {
            EXPECT_NE(std::string(failure.what()).find(c.message_part), std::string::npos)
                << c.what << ": " << failure.what();
        }
        EXPECT_FALSE(ravik::marker_matches(store.folder, "voice", store.manifest)) << c.what;
    }
}

TEST(Json, DeepEqualityIgnoresMemberOrderAndNumberForm) {
    struct Case {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"5", "5.0", true},
        {"5", "5.5", false},
        {"-0.0", "0", true},
        {"1e2", "100", true},
        {"18446744073709551615", "18446744073709551615", true},
        {"18446744073709551615", "-1", false},
        {"9007199254740993", "9007199254740992.0", false},
        {"9007199254740992", "9007199254740992.0", true},
        {"-9223372036854775808", "-9223372036854775808.0", true},
        {"{\"a\": 1, \"b\": {\"c\": [1, 2], \"d\": null}}", "{\"b\": {\"d\": null, \"c\": [1.0, 2]}, \"a\": 1}", true},
        {"{\"a\": 1}", "{\"a\": 1, \"b\": 2}", false},
        {"{\"a\": 1, \"b\": 2}", "{\"a\": 1}", false},
        {"{\"a\": 1}", "{\"A\": 1}", false},
        {"[1, 2]", "[2, 1]", false},
        {"[1, 2]", "[1, 2, 3]", false},
        {"\"caf\\u00e9\"", "\"café\"", true},
        {"\"a\"", "\"A\"", false},
        {"1", "true", false},
        {"0", "false", false},
        {"null", "0", false},
        {"\"1\"", "1", false},
        {"{}", "[]", false},
    };
    for (const Case& c : cases) {
        Json a = Json::parse(c.a), b = Json::parse(c.b);
        EXPECT_EQ(ravik::same_json(a, b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(ravik::same_json(b, a), c.equal) << c.b << " vs " << c.a;
    }
}

TEST(Marker, IsOneLineOfPureAscii) {
    struct Case {
        std::string entry;  // as the manifest writes it
        std::string text;
    } cases[] = {
        {R"({"title": "Voice", "license": "MIT", "files": []})", R"({"title": "Voice", "license": "MIT", "files": []})"},
        {R"({"files":[{"name":"a","size":5,"url":"https://x/a","sha256":"ab"}],"title":"T","license":null})",
         R"({"files": [{"name": "a", "size": 5, "url": "https://x/a", "sha256": "ab"}], "title": "T", "license": null})"},
        {R"({"title": "Café Ünï", "license": "日本"})", R"({"title": "Caf\u00e9 \u00dcn\u00ef", "license": "\u65e5\u672c"})"},
        {R"({"title": "😀 𝄞"})", R"({"title": "\ud83d\ude00 \ud834\udd1e"})"},
        {R"({"título": 1})", R"({"t\u00edtulo": 1})"},
        {R"({"t": "a\"b\\c\nd\te\u0001"})", R"({"t": "a\"b\\c\nd\te\u0001"})"},
        {R"({"n": [0, -3, 2.5, 1.0, 18446744073709551615, 1e-7, true, false]})",
         R"({"n": [0, -3, 2.5, 1.0, 18446744073709551615, 1e-07, true, false]})"},
        {R"({"nested": {"b": {}, "a": [[], [1]]}})", R"({"nested": {"b": {}, "a": [[], [1]]}})"},
    };
    for (const Case& c : cases) {
        Json entry = Json::parse(c.entry);
        std::string text = ravik::marker_text(entry);
        EXPECT_EQ(text, c.text);
        EXPECT_TRUE(ravik::same_json(Json::parse(text), entry)) << text;
    }
}

}  // namespace
