// The pack authoring tool, measuring files served by the local HTTPS server.
#include "local.h"

using namespace testing_support;

namespace {

const fs::path TOOL = SOURCE_DIR / "scripts" / "author-pack";

std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

TEST(AuthorPack, WritesAnEntryTheEngineInstalls) {
    LocalServer server;
    TempDir dir;
    fs::path manifest = dir / "models.json";
    Json before = Json::object();
    before["first"] = pack("First", {server.file("old.bin", bytes_of(10, 1))});
    before["first"]["note"] = "kept";
    before["second"] = pack("Second", {}, {{"name", "MIT"}});
    write_file(manifest, before.dump(2));

    std::string model = bytes_of(1300000, 2), vocab = bytes_of(5000, 3), config = bytes_of(0, 4);
    server.put("model.bin", model);
    server.put("vocab.json", vocab);
    server.put("config.json", config);
    std::map<std::string, std::string> env{{"SSL_CERT_FILE", server.ca().string()}, {"no_proxy", "*"}};
    ASSERT_EQ(run_program({TOOL.string(), manifest.string(), "en-es", "--title", "English to Spanish", "--license",
                           "CC-BY-4.0 (Helsinki-NLP, OPUS-MT)", server.url("/files/model.bin"),
                           "shared_vocabulary.json=" + server.url("/redirect/vocab.json"), server.url("/files/config.json")},
                          env),
              0);
    // An update keeps the entry where it stands.
    server.put("new.bin", bytes_of(20, 5));
    ASSERT_EQ(run_program({TOOL.string(), manifest.string(), "first", "--title", "First, again", "--license", "MIT",
                           server.url("/files/new.bin")},
                          env),
              0);

    Json after = Json::parse(read_file(manifest));
    EXPECT_EQ(keys(after), (std::vector<std::string>{"first", "second", "en-es"}));
    EXPECT_EQ(after["second"], before["second"]);
    EXPECT_EQ(after["first"]["title"], "First, again");
    EXPECT_EQ(after["first"]["note"], "kept");
    EXPECT_EQ(after["first"]["files"][0]["sha256"], sha256_hex(bytes_of(20, 5)));

    Json pair = after["en-es"];
    EXPECT_EQ(keys(pair), (std::vector<std::string>{"title", "license", "files"}));
    EXPECT_EQ(pair["license"], "CC-BY-4.0 (Helsinki-NLP, OPUS-MT)");
    ASSERT_EQ(pair["files"].size(), 3u);
    EXPECT_EQ(pair["files"][0], Json({{"name", "model.bin"}, {"size", model.size()}, {"url", server.url("/files/model.bin")},
                                      {"sha256", sha256_hex(model)}}));
    EXPECT_EQ(pair["files"][1]["name"], "shared_vocabulary.json");
    EXPECT_EQ(pair["files"][1]["size"], vocab.size());
    EXPECT_EQ(pair["files"][1]["url"], server.url("/redirect/vocab.json"));
    EXPECT_EQ(pair["files"][2]["size"], 0);

    Installation engine(after);
    EngineRun run = engine.run({"--download", "en-es"}, server.ca());
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.of_type("installed").size(), 1u);
    Json status = engine.run({"--status"}).last()["packs"];
    EXPECT_EQ(status[2]["id"], "en-es");
    EXPECT_EQ(status[2]["ready"], true);
    EXPECT_EQ(status[2]["bytes"], model.size() + vocab.size());
}

TEST(AuthorPack, AFailedDownloadLeavesTheManifestAlone) {
    LocalServer server;
    TempDir dir;
    fs::path manifest = dir / "models.json";
    server.put("a.bin", "a");
    std::string text = Json({{"first", pack("First", {})}}).dump(2);
    write_file(manifest, text);
    std::map<std::string, std::string> env{{"SSL_CERT_FILE", server.ca().string()}, {"no_proxy", "*"}};
    for (const std::string& url : {server.url("/files/nothing"), server.url("/error"), server.url("/loop")}) {
        EXPECT_NE(run_program({TOOL.string(), manifest.string(), "p", "--title", "P", "--license", "MIT",
                               server.url("/files/a.bin"), "b.bin=" + url},
                              env),
                  0)
            << url;
        EXPECT_EQ(read_file(manifest), text) << url;
        EXPECT_EQ(entries(dir.path), std::vector<std::string>{"models.json"}) << url;
    }
    // Without the test authority the server is not trusted.
    EXPECT_NE(run_program({TOOL.string(), manifest.string(), "p", "--title", "P", "--license", "MIT",
                           server.url("/files/a.bin")},
                          {{"SSL_CERT_FILE", "/nonexistent"}, {"SSL_CERT_DIR", "/nonexistent"}, {"no_proxy", "*"}}),
              0);
    EXPECT_EQ(read_file(manifest), text);
}

}  // namespace
