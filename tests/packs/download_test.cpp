// --download against a real HTTPS server on 127.0.0.1.
#include <chrono>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <thread>

#include "local.h"
#include "packs/packs.h"
#include "platform/platform.h"

using namespace testing_support;

namespace {

const std::string VERIFY_FAILED = "Download verification failed. Please retry.";
constexpr size_t PIECE = 524288;

std::vector<double> fractions(const EngineRun& run, const std::string& message) {
    std::vector<double> out;
    for (const Json& event : run.of_type("progress")) {
        EXPECT_EQ(event["message"], message);
        out.push_back(event["fraction"].get<double>());
    }
    return out;
}

size_t pieces(size_t bytes) { return (bytes + PIECE - 1) / PIECE; }

// Every file and folder below `folder` with its content, for "nothing changed".
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string name = fs::relative(entry.path(), folder).string();
        out[name] = entry.is_regular_file() ? read_file(entry.path()) : "<folder>";
    }
    return out;
}

TEST(Download, InstallsAMultiFilePackThatIsThenReady) {
    LocalServer server;
    std::string a = bytes_of(PIECE * 2 + 12345, 1), b = bytes_of(0, 2), c = bytes_of(700000, 3);
    std::vector<Json> files = {server.file("model.bin", a), server.file("empty.txt", b), server.file("vocab.json", c, "redirect")};
    Json manifest = {{"en-es", pack("English – Spanish", files, {{"name", "CC-BY-4.0"}, {"by", "Helsinki-NLP"}})}};
    Installation engine(manifest);

    EngineRun run = engine.run({"--download", "en-es"}, server.ca());
    ASSERT_EQ(run.status, 0) << run.out;
    std::vector<double> seen = fractions(run, "Downloading English – Spanish");
    // One event per piece; the empty file has none.
    EXPECT_EQ(seen.size(), pieces(a.size()) + pieces(c.size()));
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    for (double f : seen) EXPECT_LE(f, 0.99);
    EXPECT_NEAR(seen[pieces(a.size()) - 1], double(a.size()) / double(a.size() + c.size()), 1e-12);
    ASSERT_GE(run.events.size(), 2u);
    EXPECT_EQ(run.events[run.events.size() - 2], Json({{"type", "installed"}, {"pack", "en-es"}}));
    EXPECT_EQ(run.last(), Json({{"type", "done"}, {"outputs", Json::array()}}));

    fs::path folder = engine.models() / "en-es";
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"empty.txt", "model.bin", "verified.json", "vocab.json"}));
    EXPECT_EQ(read_file(folder / "model.bin"), a);
    EXPECT_EQ(read_file(folder / "empty.txt"), b);
    EXPECT_EQ(read_file(folder / "vocab.json"), c);
    EXPECT_EQ(read_file(folder / "verified.json"), ravik::marker_text(manifest["en-es"]));
    EXPECT_TRUE(only_the_user_may_use(folder));
    EXPECT_EQ(entries(engine.models()), std::vector<std::string>{"en-es"});

    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/files/model.bin", "/files/empty.txt", "/redirect/vocab.json",
                                                           "/files/vocab.json"}));
    std::ifstream log(server.dir / "requests.log");
    for (std::string line; std::getline(log, line);) EXPECT_EQ(Json::parse(line)["user_agent"], "Ravik/1.0");

    EngineRun status = engine.run({"--status"});
    EXPECT_EQ(status.last()["packs"][0]["ready"], true) << status.out;
}

TEST(Download, AReadyPackIsLeftAloneWithoutARequest) {
    LocalServer server;
    Json manifest = {{"voice", pack("Voice", {server.file("a.bin", bytes_of(1000, 1))})}};
    Installation engine(manifest);
    EngineRun first = engine.run({"--download", "voice"}, server.ca());
    ASSERT_EQ(first.status, 0) << first.out;
    auto before = snapshot(engine.models());
    size_t requests = server.requests().size();

    EngineRun again = engine.run({"--download", "voice"}, server.ca());
    EXPECT_EQ(again.out, "{\"type\": \"done\", \"outputs\": []}\n");
    EXPECT_EQ(server.requests().size(), requests);
    EXPECT_EQ(snapshot(engine.models()), before);
}

TEST(Download, AnOutdatedPackIsReplacedWhole) {
    LocalServer server;
    Json manifest = {{"voice", pack("Voice", {server.file("a.bin", bytes_of(1000, 1))})}};
    Installation engine(manifest);
    fs::path folder = engine.models() / "voice";
    fs::create_directories(folder);
    write_file(folder / "a.bin", "old");
    write_file(folder / "leftover.bin", "old");
    write_file(folder / "verified.json", "{}");

    EngineRun run = engine.run({"--download", "voice"}, server.ca());
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"a.bin", "verified.json"}));
    EXPECT_EQ(read_file(folder / "a.bin"), bytes_of(1000, 1));
}

TEST(Download, FailuresLeaveTheStoreAsItWas) {
    LocalServer server;
    std::string good = bytes_of(PIECE + 5000, 4);
    Json later = server.file("later.bin", bytes_of(2000, 5));
    struct Case {
        std::string what;
        Json file;
        std::string message;
    } cases[] = {
        {"one byte too many", server.file("more.bin", good, "more"), VERIFY_FAILED},
        {"one byte too few", server.file("less.bin", good, "less"), VERIFY_FAILED},
        {"other content", server.file("wrong.bin", good, "wrong"), VERIFY_FAILED},
        {"an upper-case digest",
         [&] {
             Json f = server.file("upper.bin", good);
             std::string digest = f["sha256"];
             for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             f["sha256"] = digest;
             return f;
         }(),
         VERIFY_FAILED},
        {"a size that is wrong",
         [&] {
             Json f = server.file("sized.bin", good);
             f["size"] = good.size() + 1;
             return f;
         }(),
         VERIFY_FAILED},
        {"an endless response", {{"name", "x.bin"}, {"size", 100000}, {"url", server.url("/endless")}, {"sha256", sha256_hex("")}},
         VERIFY_FAILED},
        {"an HTML error page", {{"name", "x.bin"}, {"size", 71}, {"url", server.url("/error")}, {"sha256", sha256_hex("")}},
         "The requested URL returned error: 500"},
        {"a missing file", {{"name", "x.bin"}, {"size", 1}, {"url", server.url("/files/nothing")}, {"sha256", sha256_hex("")}},
         "The requested URL returned error: 404"},
        {"a redirect loop", {{"name", "x.bin"}, {"size", 1}, {"url", server.url("/loop")}, {"sha256", sha256_hex("")}},
         "Maximum (10) redirects followed"},
        {"plain HTTP", {{"name", "x.bin"}, {"size", 1}, {"url", "http://127.0.0.1:9/x"}, {"sha256", sha256_hex("")}},
         "Protocol \"http\" not supported or disabled in libcurl"},
    };
    for (const Case& c : cases) {
        Json manifest = {{"voice", pack("Voice", {c.file, later})}};
        Installation engine(manifest);
        // An earlier, outdated installation that must survive the failure.
        fs::path folder = engine.models() / "voice";
        fs::create_directories(folder);
        write_file(folder / "later.bin", "old");
        write_file(folder / "verified.json", "{\"title\": \"Voice\"}");
        auto before = snapshot(engine.models());
        size_t requests = server.requests().size();

        EngineRun run = engine.run({"--download", "voice"}, server.ca());
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.last(), Json({{"type", "error"}, {"message", c.message}})) << c.what << ": " << run.out;
        EXPECT_TRUE(run.of_type("installed").empty()) << c.what;
        for (double f : fractions(run, "Downloading Voice")) EXPECT_LE(f, 0.99) << c.what;
        EXPECT_EQ(snapshot(engine.models()), before) << c.what;
        auto made = server.requests();
        made.erase(made.begin(), made.begin() + static_cast<long>(requests));
        EXPECT_EQ(std::count(made.begin(), made.end(), "/files/later.bin"), 0) << c.what;
    }
}

// libcurl is loaded when a download starts, so an engine whose libcurl
// cannot be loaded still reports its packs; a download fails with one
// message, before any request, and leaves nothing behind. The engine's own
// folder comes first in its library search.
TEST(Download, ALibcurlThatCannotBeLoadedFailsOnlyTheDownload) {
    LocalServer server;
    Json manifest = {{"voice", pack("Voice", {server.file("a.bin", bytes_of(1000, 1))})}};
    Installation engine(manifest);
    const fs::path broken = fs::canonical(engine.exe.parent_path()) / ravik::library_file("curl", 4);
    write_file(broken, "");

    EngineRun run = engine.run({"--download", "voice"}, server.ca());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.last(), Json({{"type", "error"},
                                {"message", "Downloads cannot start: its library could not be loaded (" +
                                                ravik::utf8_path(broken) + ": " + empty_library_text(ravik::library_file("curl", 4)) +
                                                "). Install libcurl 4 and try again."}}))
        << run.out;
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(engine.scratch_folders(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(engine.models() / "voice"));

    EngineRun status = engine.run({"--status"});
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_EQ(status.last()["packs"][0]["ready"], false) << status.out;
}

TEST(Download, AServerItCannotTrustIsRefused) {
    LocalServer server;
    LocalServer other;  // its authority signed nothing the first one serves
    Json manifest = {{"voice", pack("Voice", {server.file("a.bin", bytes_of(1000, 1))})}};
    Installation engine(manifest);
    struct Case {
        const char* what;
        std::optional<fs::path> ca;
    };
    std::vector<Case> cases{{"another authority's file", other.ca()}};
    // Without a file the test authority is one the system does not trust.
    if (SYSTEM_TRUST_REFUSES_TEST_AUTHORITY) cases.push_back({"the system's authorities", std::nullopt});
    for (const Case& c : cases) {
        EngineRun run = engine.run({"--download", "voice"}, c.ca);
        EXPECT_EQ(run.status, 1) << c.what;
        ASSERT_FALSE(run.events.empty()) << c.what;
        EXPECT_NE(run.last()["message"].get<std::string>().find(UNTRUSTED_CERTIFICATE_TEXT), std::string::npos)
            << c.what << ": " << run.out;
        EXPECT_EQ(engine.scratch_folders(), std::vector<std::string>{}) << c.what;
        EXPECT_FALSE(fs::exists(engine.models() / "voice")) << c.what;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(Download, AnEmptyPackIsInstalledWithoutARequest) {
    LocalServer server;
    Json manifest = {{"none", pack("Nothing", {})}};
    Installation engine(manifest);
    EngineRun run = engine.run({"--download", "none"}, server.ca());
    EXPECT_EQ(run.out, "{\"type\": \"installed\", \"pack\": \"none\"}\n{\"type\": \"done\", \"outputs\": []}\n");
    EXPECT_EQ(entries(engine.models() / "none"), std::vector<std::string>{"verified.json"});
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(engine.run({"--status"}).last()["packs"][0]["ready"], true);
}

TEST(Download, AZeroBytePackThatReceivesBytesStopsAtTheFirstOne) {
    LocalServer server;
    Json file = server.file("a.bin", bytes_of(1000, 1));
    file["size"] = 0;
    file["sha256"] = sha256_hex("");
    Installation engine(Json{{"zero", pack("Zero", {file})}});
    EngineRun run = engine.run({"--download", "zero"}, server.ca());
    EXPECT_EQ(run.last()["message"], VERIFY_FAILED);
    EXPECT_TRUE(run.of_type("progress").empty());
}

TEST(Download, RefusesIdsAndEntriesItCannotUse) {
    LocalServer server;
    Json good = server.file("a.bin", bytes_of(10, 1));
    Json no_url = good, no_digest = good;
    no_url.erase("url");
    no_digest.erase("sha256");
    struct Case {
        std::string what, id;
        Json entry;
        std::string message_part;
    } cases[] = {
        {"an unknown id", "other", pack("Voice", {good}), "Unknown language pack."},
        {"an entry without files", "voice", {{"title", "Voice"}, {"license", "MIT"}}, "has no files list"},
        {"a file without a size", "voice", pack("Voice", {{{"name", "a.bin"}, {"url", good["url"]}}}), "no valid size"},
        {"a file without an address", "voice", pack("Voice", {no_url}), "gives no address for \"a.bin\""},
        {"a file without a digest", "voice", pack("Voice", {no_digest}), "gives no digest for \"a.bin\""},
        {"a file named like the marker", "voice",
         pack("Voice", {{{"name", "verified.json"}, {"size", 1}, {"url", good["url"]}, {"sha256", good["sha256"]}}}),
         "the name of the marker"},
        {"a file listed twice", "voice", pack("Voice", {good, good}), "lists the file \"a.bin\" twice"},
        {"a file name with a folder", "voice",
         pack("Voice", {{{"name", "../a.bin"}, {"size", 1}, {"url", good["url"]}, {"sha256", good["sha256"]}}}),
         "cannot name a file"},
    };
    for (const Case& c : cases) {
        Installation engine(Json{{"voice", c.entry}});
        EngineRun run = engine.run({"--download", c.id}, server.ca());
        EXPECT_EQ(run.status, 1) << c.what;
        ASSERT_EQ(run.events.size(), 1u) << c.what << ": " << run.out;
        EXPECT_NE(run.last()["message"].get<std::string>().find(c.message_part), std::string::npos)
            << c.what << ": " << run.out;
        EXPECT_FALSE(fs::exists(engine.data())) << c.what;
    }
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace

namespace {

// Two downloads of the same outdated pack at once: the one that finishes
// second finds the first one's pack in place and leaves it.
TEST(Download, TwoDownloadsOfTheSamePackAtOnceBothSucceed) {
    LocalServer server;
    std::string bytes = bytes_of(4 * PIECE, 3);
    Json manifest = {{"voice", pack("Voice", {server.file("a.bin", bytes, "slow")})}};
    Installation engine(manifest);
    fs::path folder = engine.models() / "voice";
    fs::create_directories(folder);
    write_file(folder / "a.bin", "old");
    write_file(folder / "verified.json", "{}");

    Engine first({"--download", "voice"}, engine.env(server.ca()), std::nullopt, engine.exe);
    Engine second({"--download", "voice"}, engine.env(server.ca()), std::nullopt, engine.exe);
    EngineRun one = first.finish(), two = second.finish();
    EXPECT_EQ(one.status, 0) << one.out;
    EXPECT_EQ(two.status, 0) << two.out;
    EXPECT_EQ(one.of_type("installed").size() + two.of_type("installed").size(), 1u) << one.out << two.out;
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"a.bin", "verified.json"}));
    EXPECT_EQ(read_file(folder / "a.bin"), bytes);
    EXPECT_EQ(engine.scratch_folders(), std::vector<std::string>{});
    EXPECT_EQ(engine.run({"--status"}).last()["packs"][0]["ready"], true);
}

}  // namespace
