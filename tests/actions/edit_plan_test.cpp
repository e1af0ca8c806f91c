// The edit action's arithmetic and argument texts, worked out without FFmpeg.
#include <gtest/gtest.h>

#include "actions/edit.h"
#include "support/support.h"

using ravik::Args;
using ravik::Json;

namespace {

std::vector<std::pair<std::string, std::string>> texts(const std::vector<ravik::SplitPart>& parts) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : parts) out.emplace_back(ravik::number_text(p.start), ravik::number_text(p.length));
    return out;
}

using testing_support::failure_of;

}  // namespace

TEST(EditPlan, SplitParts) {
    using Texts = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        double duration, interval;
        Texts parts;
    };
    for (const Case& c : std::vector<Case>{
             {150.0, 60, {{"0.0", "60.0"}, {"60.0", "60.0"}, {"120.0", "30.0"}}},
             {12.5, 86400, {{"0.0", "12.5"}}},
             {1.0, 0.2, {{"0.0", "0.2"}, {"0.2", "0.2"}, {"0.4", "0.2"}, {"0.6000000000000001", "0.2"},
                         {"0.8", "0.19999999999999996"}}},
             // 2.1 / 0.3 lands just above 7: the eighth part would start at
             // the very end and last nothing, so it is not made.
             {2.1, 0.3, {{"0.0", "0.3"}, {"0.3", "0.3"}, {"0.6", "0.3"}, {"0.8999999999999999", "0.3"},
                         {"1.2", "0.3"}, {"1.5", "0.3"}, {"1.7999999999999998", "0.3"}}},
         }) {
        EXPECT_EQ(texts(ravik::split_plan(c.duration, c.interval)), c.parts) << c.duration << " at " << c.interval;
    }
}

TEST(EditPlan, SplitLimit) {
    auto parts = ravik::split_plan(600.0, 0.6);
    EXPECT_EQ(parts.size(), 1000u);
    EXPECT_EQ(ravik::part_name(parts.size(), "mp4"), "part-1000.mp4");
    EXPECT_EQ(ravik::part_name(1, "mp4"), "part-001.mp4");
    for (double duration : {200.2, 86400.0}) {
        EXPECT_EQ(failure_of([&] { ravik::split_plan(duration, 0.2); }),
                  "Choose a longer split interval (maximum 1,000 clips).");
    }
}

TEST(EditPlan, ArgumentsOfEachMode) {
    struct Case {
        Json request;
        ravik::MediaInfo info;
        std::string format;
        Args af, vf, extra;
    };
    const ravik::MediaInfo clip{12.5, true, true}, mute{12.5, false, true}, song{12.5, true, false};
    for (const Case& c : std::vector<Case>{
             {{{"mode", "trim"}}, clip, "mp4", {}, {}, {"-ss", "0.0", "-t", "12.5"}},
             {Json::object(), clip, "mp4", {}, {}, {"-ss", "0.0", "-t", "12.5"}},
             {{{"start", "2"}, {"end", 7.25}}, clip, "mp4", {}, {}, {"-ss", "2.0", "-t", "5.25"}},
             {{{"mode", "speed"}}, clip, "mp4", {"atempo=1.25"}, {"setpts=PTS/1.25"}, {}},
             {{{"mode", "speed"}, {"speed", 2}}, clip, "mp4", {"atempo=2.0"}, {"setpts=PTS/2.0"}, {}},
             {{{"mode", "speed"}, {"speed", 0.5}}, mute, "mp4", {}, {"setpts=PTS/0.5"}, {}},
             {{{"mode", "fade"}},
              clip,
              "mp4",
              {"afade=t=in:d=1.0", "afade=t=out:st=11.5:d=1.0"},
              {"fade=t=in:d=1.0", "fade=t=out:st=11.5:d=1.0"},
              {}},
             {{{"mode", "fade"}, {"fade", 6.25}},
              song,
              "mp3",
              {"afade=t=in:d=6.25", "afade=t=out:st=6.25:d=6.25"},
              {"fade=t=in:d=6.25", "fade=t=out:st=6.25:d=6.25"},
              {}},
         }) {
        auto plan = ravik::edit_plan(c.request, ravik::edit_mode(c.request), c.info, c.format, "/s/result.mp4", "/s");
        ASSERT_EQ(plan.size(), 1u) << c.request.dump();
        EXPECT_EQ(plan[0].out, "/s/result.mp4");
        EXPECT_EQ(plan[0].af, c.af) << c.request.dump();
        EXPECT_EQ(plan[0].vf, c.vf) << c.request.dump();
        EXPECT_EQ(plan[0].extra, c.extra) << c.request.dump();
    }
}

TEST(EditPlan, MessagesInTheirOrder) {
    struct Case {
        Json request;
        double duration;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {{{"mode", "cut"}}, 2, "Choose an editing action."},
             {{{"mode", nullptr}}, 2, "Choose an editing action."},
             {{{"start", 3}, {"end", 9}}, 2, "start must be between 0 and 2.0."},
             {{{"start", "x"}, {"end", 9}}, 2, "Enter a valid start."},
             {{{"end", 2.5}}, 2, "end must be between 0 and 2.0."},
             {{{"end", 12.6}}, 12.5, "end must be between 0 and 12.5."},
             {{{"start", 1}, {"end", 1}}, 2, "End must be after start."},
             {{{"start", 2}}, 2, "End must be after start."},
             {{{"mode", "split"}, {"interval", 0.1}}, 2, "interval must be between 0.2 and 86400."},
             {{{"mode", "split"}, {"interval", 0.2}}, 200.2, "Choose a longer split interval (maximum 1,000 clips)."},
             {{{"mode", "speed"}, {"speed", 3}}, 2, "speed must be between 0.5 and 2."},
             {{{"mode", "speed"}, {"speed", nullptr}}, 2, "Enter a valid speed."},
             {{{"mode", "fade"}}, 1.5, "fade must be between 0.01 and 0.75."},
             {{{"mode", "fade"}, {"fade", 0.01}}, 0.015, "fade must be between 0.01 and 0.0075."},
         }) {
        ravik::MediaInfo info{c.duration, true, true};
        EXPECT_EQ(failure_of([&] {
                      ravik::edit_plan(c.request, ravik::edit_mode(c.request), info, "mp4", "/s/result.mp4", "/s");
                  }),
                  c.message)
            << c.request.dump();
    }
}

TEST(EditPlan, SplitPartsGoToTheStageFolder) {
    auto plan = ravik::edit_plan({{"mode", "split"}, {"interval", 60}}, "split", {150.0, true, true}, "mkv",
                                 "/s/result.mkv", "/s");
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[2].out, "/s/part-003.mkv");
    EXPECT_EQ(plan[2].seek, (Args{"-ss", "120.0"}));
    EXPECT_EQ(plan[2].extra, (Args{"-t", "30.0"}));
}
