// The actions without a working folder, which only POSIX systems allow.
#include "actions/media_jobs.h"

namespace {

using namespace testing_support;
using namespace media_jobs;

TEST(AudioAction, NoReplacementAndNoWorkingFolder) {
    // Without the key the replacement is the working folder, here gone.
    TempDir dir;
    fs::path video = make_clip(dir / "clip.mp4", 1, "160x120");
    Json request{{"action", "audio"}, {"files", {video.string()}}, {"format", "mp4"}, {"mode", "replace"}};
    EngineRun run = run_in_removed_folder({"--request", write_request(request, dir.path).string()});
    EXPECT_EQ(error_of(run), "Choose a replacement audio file.");
}

}  // namespace
