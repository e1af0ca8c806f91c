// The runner with a stand-in child of our own in FFmpeg's place
// (windows/child/stand_in.cpp): progress and output, the tail of standard
// error when it fails, Windows's 32-bit exit statuses, cancellation, the
// working folder. What POSIX systems check with shell scripts.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <thread>

#include "media/media.h"
#include "support/capture.h"
#include "support/installation.h"
#include "support/support.h"

using namespace ravik;
using testing_support::CaptureStdout;
using testing_support::TempDir;
using testing_support::failure_of;

namespace {

const std::string STAND_IN = MEDIA_STAND_IN;

// The stand-in's command that writes `out` and `err` as they are and ends
// with `status`.
Args speaking(const TempDir& dir, const std::string& out, const std::string& err, const std::string& status) {
    testing_support::write_file(dir / "out", out);
    testing_support::write_file(dir / "err", err);
    return {STAND_IN, "speak", utf8_path(dir / "out"), utf8_path(dir / "err"), status};
}

}  // namespace

TEST(Runner, ProgressFromOutTimeCappedAndNotApplicable) {
    TempDir dir;
    // FFmpeg 6 gives INT64_MIN + 1 while no output has a time yet; a line
    // may end in CR LF, as text written by a Windows program does.
    const std::string out =
        "out_time_us=N/A\nout_time_us=-9223372036854775807\nout_time_us= 2500000 \nout_time_us=9000000\nother=1\n"
        "out_time_us=3000000\r\nout_time_us=1000000";
    CaptureStdout capture;
    auto result = run(speaking(dir, out, "oops\n", "0"), std::string("Saving copy"), 5.0);
    run(speaking(dir, out, "", "0"));
    run(speaking(dir, out, "", "0"), std::string("Reading audio"));
    auto events = capture.events();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_TRUE(events[0]["fraction"].is_null());
    EXPECT_EQ(events[1]["fraction"], 0.5);
    EXPECT_EQ(events[2]["fraction"], 0.99);
    EXPECT_EQ(events[3]["fraction"], 0.6);
    EXPECT_EQ(events[4]["fraction"], 0.2);
    // No label and no length: no event; a label alone: that one.
    EXPECT_EQ(events[5], Json::parse(R"({"type": "progress", "message": "Reading audio", "fraction": null})"));
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, "oops\n");
}

TEST(Runner, FailureCarriesTheTailOfStandardError) {
    TempDir dir;
    std::string many;
    for (int i = 0; i < 500; ++i) many += "line " + std::to_string(1000 + i) + "\r\n";
    many += "  end of error  \r\n\r\n";
    const std::string tail = failure_of([&] { run(speaking(dir, "", many, "3")); });
    EXPECT_LE(tail.size(), 1500u);
    EXPECT_GT(tail.size(), 1400u);
    EXPECT_EQ(tail.substr(tail.size() - 12), "end of error");

    struct Case {
        std::string err;
        const char* status;
        std::string message;
    } cases[] = {
        {"", "1", "Could not process this file."},
        {"bad \xff\xfe bytes", "1", "bad \uFFFD\uFFFD bytes"},
        // FFmpeg's AVERROR(ENOENT), as Windows keeps a negative status.
        {"", "4294967294", "Could not process this file."},
        {"Error opening input file in.mp4.\r\n", "4294967294", "Error opening input file in.mp4."},
        {"the last word\r\n", "2147483648", "the last word"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_of([&] { run(speaking(dir, "", c.err, c.status)); }), c.message) << c.status << " " << c.err;
    }
    // A status of 0 is success, whatever was said.
    EXPECT_EQ(run(speaking(dir, "", "a warning\r\n", "0")).err, "a warning\r\n");
}

TEST(Runner, CancelTerminatesTheChildAndWins) {
    TempDir dir;
    const fs::path pid_file = dir / "pid";
    std::thread canceller([&] {
        while (!fs::exists(pid_file)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const std::string message =
        failure_of([&] { run({STAND_IN, "sleep", utf8_path(pid_file)}, std::nullopt, 0); });
    canceller.join();
    EXPECT_EQ(message, "Cancelled");
    EXPECT_EQ(CHILD.load(), 0);
    const DWORD pid = static_cast<DWORD>(std::stoul(testing_support::read_file(pid_file)));
    HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (child != nullptr) {
        EXPECT_EQ(WaitForSingleObject(child, 0), WAIT_OBJECT_0) << "child still runs";
        CloseHandle(child);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // Once set, every later cancellation point fails, the runner's first one included.
    EXPECT_EQ(failure_of([&] { run(speaking(dir, "", "", "0")); }), "Cancelled");
    CANCEL.store(false);
}

TEST(Runner, WorkingFolderAndMissingProgram) {
    TempDir dir;
    auto result = run({STAND_IN, "folder"}, std::nullopt, 0, dir.path);
    EXPECT_TRUE(fs::equivalent(os_path(result.out), dir.path)) << result.out;
    EXPECT_NE(failure_of([&] { run({utf8_path(dir / "missing" / "tool.exe")}); }).find("Could not start tool.exe"),
              std::string::npos);
}
