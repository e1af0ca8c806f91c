// Translation over a pack folder made from the tiny Arabic-to-Latin
// CTranslate2 fixture (pair.h).
#include "pair.h"
#include "speech/speech.h"
#include "support/capture.h"
#include "support/support.h"

using namespace ravik;
using testing_support::CaptureStdout;
using testing_support::TempDir;

namespace {

using speech_tests::ARABIC;
using speech_tests::repeat;
using Pack = speech_tests::PairPack;

std::vector<double> fractions(const std::vector<nlohmann::ordered_json>& events) {
    std::vector<double> out;
    for (const auto& e : events)
        if (e["type"] == "progress" && e["message"] == "Translating") out.push_back(e["fraction"].get<double>());
    return out;
}

}  // namespace

TEST(Translate, ChunksOf350PiecesEachEndedByTheMarker) {
    const std::pair<size_t, std::vector<size_t>> cases[] = {
        {0, {}}, {1, {2}}, {350, {351}}, {351, {351, 2}}, {700, {351, 351}}, {701, {351, 351, 2}},
    };
    for (const auto& [count, sizes] : cases) {
        std::vector<std::string> pieces;
        for (size_t i = 0; i < count; ++i) pieces.push_back(std::to_string(i));
        const auto chunks = translation_chunks(pieces);
        std::vector<size_t> got;
        size_t next = 0;
        for (const auto& chunk : chunks) {
            got.push_back(chunk.size());
            EXPECT_EQ(chunk.back(), "</s>");
            for (size_t i = 0; i + 1 < chunk.size(); ++i) EXPECT_EQ(chunk[i], std::to_string(next++));
        }
        EXPECT_EQ(got, sizes) << count;
        EXPECT_EQ(next, count);
    }
}

TEST(Translate, ATaskPrefixLeadsEveryChunk) {
    std::vector<std::string> pieces;
    for (size_t i = 0; i < 701; ++i) pieces.push_back(std::to_string(i));
    const std::vector<std::string> prefix{"▁translate", "▁English", ":"};
    const auto chunks = translation_chunks(pieces, prefix);
    ASSERT_EQ(chunks.size(), 3u);
    size_t next = 0;
    for (const auto& chunk : chunks) {
        EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), chunk.begin()));
        EXPECT_EQ(chunk.back(), "</s>");
        for (size_t i = prefix.size(); i + 1 < chunk.size(); ++i) EXPECT_EQ(chunk[i], std::to_string(next++));
    }
    EXPECT_EQ(chunks[0].size(), 354u);
    EXPECT_EQ(chunks[2].size(), 5u);
    EXPECT_EQ(next, pieces.size());
}

TEST(Translate, TranslatesTextsKeepsTimesAndReportsEachSegment) {
    Pack pack;
    const std::vector<Segment> segments{
        {1.0, 2.5, repeat(ARABIC, 6)}, {3.0, 4.0, ""}, {61.5, 64.2, "منو"}, {0, 0, repeat(ARABIC, 6)}};
    CaptureStdout capture;
    const std::vector<Segment> result = translate_with(segments, pack.folder);
    EXPECT_EQ(fractions(capture.events()), (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
    ASSERT_EQ(result.size(), segments.size());
    // The model was trained without a source end marker; with the marker
    // appended, Ruy's int8 GEMM gives one letter more.
    EXPECT_EQ(result[0].text, "atzmone");
    EXPECT_EQ(result[1].text, "");
    EXPECT_EQ(result[3].text, result[0].text);
    EXPECT_FALSE(result[2].text.empty());
    for (size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(result[i].start, segments[i].start);
        EXPECT_EQ(result[i].end, segments[i].end);
    }
}

TEST(Translate, LongTextIsTranslatedInChunksJoinedBySpaces) {
    Pack pack;
    const std::string first = repeat(ARABIC, 350);
    const std::string last = ARABIC[350 % ARABIC.size()];
    CaptureStdout capture;
    const std::vector<Segment> result =
        translate_with({{0, 1, first}, {0, 1, last}, {0, 1, first + last}}, pack.folder);
    capture.text();
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0].text.find(' '), std::string::npos);
    EXPECT_EQ(result[2].text, result[0].text + " " + result[1].text);
}

TEST(Translate, EmptyListAndMissingModels) {
    Pack pack;
    CaptureStdout capture;
    EXPECT_TRUE(translate_with({}, pack.folder).empty());
    EXPECT_EQ(capture.text(), "");

    fs::remove(pack.folder / "target.spm");
    try {
        translate_with({{0, 0, "منو"}}, pack.folder);
        FAIL() << "expected a failure";
    } catch (const Failure& e) {
        EXPECT_NE(std::string(e.what()).find("target.spm"), std::string::npos) << e.what();
    }
}
