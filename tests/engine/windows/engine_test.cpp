// The promises that Linux keeps with PDEATHSIG, SIGTERM, flock and the
// strace trace of what the engine writes, checked the Windows way: a child
// in the engine's kill-on-close job, the cancel marker, the workspace lock
// held by an open handle, and folder snapshots around a job.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "engine/requests.h"
#include "platform/platform.h"
#include "support/installation.h"
#include "support/windows/processes.h"

namespace {

bool is_progress(const Json& e) { return e["type"] == "progress" && e["fraction"].is_number(); }

std::vector<ChildProcess> encoders_under(const Engine& engine) {
    std::vector<ChildProcess> found;
    for (const ChildProcess& child : children_of_program(engine.pid)) {
        if (child.name == "ffmpeg.exe") found.push_back(child);
    }
    return found;
}

// Every file and folder below `folder` with its size, for "nothing else
// changed".
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string name = ravik::utf8_path(fs::relative(entry.path(), folder));
        out[name] = entry.is_regular_file() ? std::to_string(entry.file_size()) : "<folder>";
    }
    return out;
}

}  // namespace

// The job object ends FFmpeg with the engine, however the engine ends; the
// lock goes with the engine's handles, so the next run sweeps the leftover.
TEST(Workspace, AKilledEngineLeavesNoChildAndTheNextRunSweepsTheLeftover) {
    TempDir dir;
    auto slow = slow_source(dir);
    auto quick = make_clip(dir / "quick.mp4", 0.5, "64x64");
    Engine engine({"--request", write_request(request_for({slow}, {{"format", "webm"}}), dir.path).string()});
    ASSERT_TRUE(engine.wait_for(is_progress));
    std::vector<ChildProcess> children = encoders_under(engine);
    ASSERT_FALSE(children.empty());
    ASSERT_TRUE(TerminateProcess(reinterpret_cast<HANDLE>(engine.pid), 9));
    EXPECT_EQ(engine.finish().status, 9);
    for (const ChildProcess& child : children) {
        bool ended = process_ended_within(child.id, 20);
        if (!ended) end_process(child.id);
        EXPECT_TRUE(ended) << "ffmpeg " << child.id << " outlived the engine";
    }
    ASSERT_EQ(workspaces_in(dir.path).size(), 1u);

    auto next = run_request(request_for({quick}, {{"format", "mp3"}}), dir.path);
    ASSERT_EQ(next.status, 0) << next.out;
    EXPECT_TRUE(workspaces_in(dir.path).empty());
}

TEST(Cancel, MarkerDuringEncodeEndsTheChildAndTheWorkspace) {
    TempDir dir;
    auto slow = slow_source(dir);
    fs::path marker = dir / "cancel.marker";
    Engine engine({"--request", write_request(request_for({slow}, {{"format", "webm"}}), dir.path).string(),
                   "--cancel-file", marker.string()});
    ASSERT_TRUE(engine.wait_for(is_progress));
    std::vector<ChildProcess> children = encoders_under(engine);
    ASSERT_FALSE(children.empty());
    std::ofstream(marker) << "";
    EXPECT_EQ(error_of(engine.finish()), "Cancelled");
    for (const ChildProcess& child : children) EXPECT_TRUE(process_ended_within(child.id, 1)) << child.id;
    EXPECT_FALSE(workspace_left(dir.path));
    EXPECT_TRUE(fs::exists(marker));
}

// A workspace whose engine still runs is locked, and the sweep of another
// engine in the same folder leaves it.
TEST(Workspace, LiveWorkspaceOfAnotherEngineIsKept) {
    TempDir dir;
    auto slow = slow_source(dir);
    auto quick = make_clip(dir / "quick.mp4", 0.5, "64x64");
    fs::path marker = dir / "cancel.marker";
    Engine running({"--request", write_request(request_for({slow}, {{"format", "webm"}}), dir.path).string(),
                    "--cancel-file", marker.string()});
    ASSERT_TRUE(running.wait_for(is_progress));
    auto live = workspaces_in(dir.path);
    ASSERT_EQ(live.size(), 1u);

    fs::create_directory(dir / "other");
    auto other = run_request(request_for({quick}, {{"format", "mp3"}}), dir / "other");
    ASSERT_EQ(other.status, 0) << other.out;
    EXPECT_EQ(workspaces_in(dir.path), live);
    EXPECT_TRUE(fs::is_directory(dir / live[0] / "output"));
    std::ofstream(marker) << "";
    EXPECT_EQ(error_of(running.finish()), "Cancelled");
    EXPECT_TRUE(workspaces_in(dir.path).empty());
}

// A job writes its result folder and nothing else: not beside the source,
// not in the scratch folder (left as it was), not in the data root.
TEST(Privacy, AJobWritesOnlyItsResultFolder) {
    TempDir dir, scratch, data;
    fs::create_directory(dir / "in");
    fs::create_directory(dir / "out");
    auto clip = make_clip(dir / "in" / "clip.mp4", 1, "160x120");
    const auto before = snapshot(dir.path);
    std::map<std::string, std::string> env{
        {"TMP", scratch.path.string()}, {"TEMP", scratch.path.string()}, {"RAVIK_DATA_DIR", data.path.string()}};
    for (const char* format : {"mp3", "mp4"}) {
        auto run = run_request(request_for({clip}, {{"format", format}, {"directory", (dir / "out").string()}}),
                               dir / "in", {}, env);
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_TRUE(fs::is_empty(scratch.path)) << format;
        EXPECT_TRUE(fs::is_empty(data.path)) << format;
    }
    auto after = snapshot(dir.path);
    std::vector<std::string> added;
    for (const auto& [name, what] : after) {
        if (!before.contains(name) && name != "in\\job.json") added.push_back(name);
    }
    // Two result folders in the output folder, each with its one result.
    ASSERT_EQ(added.size(), 4u) << testing::PrintToString(added);
    for (const std::string& name : added) EXPECT_TRUE(name.starts_with("out\\clip - convert")) << name;
    EXPECT_EQ(std::count_if(added.begin(), added.end(), [](const std::string& n) { return n.ends_with("result.mp3"); }), 1);
    EXPECT_EQ(std::count_if(added.begin(), added.end(), [](const std::string& n) { return n.ends_with("result.mp4"); }), 1);
    for (const auto& [name, what] : before) EXPECT_EQ(after[name], what) << name;
}
