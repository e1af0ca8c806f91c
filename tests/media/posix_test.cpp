// The runner and the program search with a POSIX shell's scripts as the
// child: signals, /proc, fork and PATH.
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "media/media.h"
#include "support/capture.h"
#include "support/support.h"

using namespace ravik;
using testing_support::CaptureStdout;
using testing_support::TempDir;
using testing_support::failure_of;

namespace {

Args sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

}  // namespace

TEST(Runner, ProgressFromOutTimeCappedAndNotApplicable) {
    CaptureStdout capture;
    auto result = run(sh("echo out_time_us=N/A; echo out_time_us=-9223372036854775807; echo 'out_time_us= 2500000 '; "
                         "echo out_time_us=9000000; echo other=1; printf 'out_time_us=1000000'; echo oops >&2"),
                      std::string("Saving copy"), 5.0);
    auto events = capture.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_TRUE(events[0]["fraction"].is_null());
    EXPECT_EQ(events[1]["fraction"], 0.5);
    EXPECT_EQ(events[2]["fraction"], 0.99);
    EXPECT_EQ(events[3]["fraction"], 0.2);
    EXPECT_EQ(result.out, "out_time_us=N/A\nout_time_us=-9223372036854775807\nout_time_us= 2500000 \n"
                          "out_time_us=9000000\nother=1\nout_time_us=1000000");
    EXPECT_EQ(result.err, "oops\n");
}

TEST(Runner, NoLabelOrDurationMeansNoEvents) {
    CaptureStdout capture;
    run(sh("echo out_time_us=1000000"));
    run(sh("echo out_time_us=1000000"), std::string("Reading audio"));
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["message"], "Reading audio");
}

TEST(Runner, FailureCarriesTheTailOfStandardError) {
    std::string tail = failure_of([] {
        run(sh("i=0; while [ $i -lt 500 ]; do printf 'line %04d\\n' $i >&2; i=$((i+1)); done; "
               "printf '  end of error  \\n\\n' >&2; exit 3"));
    });
    EXPECT_LE(tail.size(), 1500u);
    EXPECT_GT(tail.size(), 1400u);
    EXPECT_EQ(tail.substr(tail.size() - 12), "end of error");
    EXPECT_EQ(failure_of([] { run(sh("exit 1")); }), "Could not process this file.");
    EXPECT_EQ(failure_of([] { run(sh("printf 'bad \\377\\376 bytes' >&2; exit 1")); }), "bad \uFFFD\uFFFD bytes");
    // Long diagnostics of multi-byte characters: the message is still exactly
    // their last 1500 characters, wherever a cut 1500 characters from the end
    // falls inside a character.
    struct Wide {
        const char* octal;  // printf form of one character
        const char* text;
    } wides[] = {{"\\342\\202\\254", "\u20AC"}, {"\\360\\237\\230\\200", "\U0001F600"}};
    for (const Wide& wide : wides) {
        for (std::string last : {"", "a", "ab", "abc"}) {
            std::string expected;
            for (size_t i = 0; i < 1500 - last.size(); ++i) expected += wide.text;
            expected += last;
            std::string script = "i=0; while [ $i -lt 4000 ]; do printf '" + std::string(wide.octal) +
                                 "' >&2; i=$((i+1)); done; printf '" + last + "' >&2; exit 1";
            EXPECT_EQ(failure_of([&] { run(sh(script)); }), expected) << wide.text << last;
        }
    }
    // A stray continuation byte near the cut is a character of its own.
    {
        std::string expected = "\uFFFD";
        for (int i = 0; i < 1499; ++i) expected += "\U0001F600";
        std::string script = "i=0; while [ $i -lt 3000 ]; do printf '\\360\\237\\230\\200' >&2; i=$((i+1)); done; "
                             "printf '\\200' >&2; "
                             "i=0; while [ $i -lt 1499 ]; do printf '\\360\\237\\230\\200' >&2; i=$((i+1)); done; exit 1";
        EXPECT_EQ(failure_of([&] { run(sh(script)); }), expected);
    }
    EXPECT_EQ(failure_of([] { run(sh("kill -9 $$")); }), "Could not process this file.");
}

TEST(Runner, CancelTerminatesTheChildAndWins) {
    // A child that ends on SIGTERM, and one that ignores it and writes
    // nothing, as an encoder flushing its last frames does: both are gone
    // when the run fails with "Cancelled".
    const char* scripts[] = {"exec sleep 30", "trap '' TERM; exec sleep 60"};
    for (const char* script : scripts) {
        TempDir dir;
        fs::path pid_file = dir / "pid";
        std::thread canceller([&] {
            while (!fs::exists(pid_file) || fs::file_size(pid_file) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            cancel();
        });
        auto started = std::chrono::steady_clock::now();
        std::string message = failure_of([&] {
            run(sh("echo $$ > " + pid_file.string() + "; echo error text >&2; " + script), std::nullopt, 0);
        });
        canceller.join();
        EXPECT_EQ(message, "Cancelled") << script;
        EXPECT_EQ(CHILD.load(), 0);
        pid_t pid = std::stoi(testing_support::run_tool({"cat", pid_file.string()}));
        EXPECT_NE(::kill(pid, 0), 0) << "child still exists: " << script;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << script;
        // Once set, every later cancellation point fails, the runner's first one included.
        EXPECT_EQ(failure_of([] { run(sh("true")); }), "Cancelled");
        CANCEL.store(false);
    }
}

TEST(Runner, ChildGetsDefaultSigpipeThoughTheEngineIgnoresIt) {
    // The engine ignores SIGPIPE; a child that inherited that would write on
    // into a closed pipe instead of ending.
    auto saved = ::signal(SIGPIPE, SIG_IGN);
    auto result = run(sh("grep SigIgn /proc/self/status"));
    ::signal(SIGPIPE, saved);
    unsigned long long ignored = std::stoull(trim_space(result.out.substr(result.out.find(':') + 1)), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << result.out;
}

TEST(Runner, ChildDiesWithTheEngineEvenBySigkill) {
    TempDir dir;
    fs::path pid_file = dir / "pid";
    pid_t engine = ::fork();
    ASSERT_GE(engine, 0);
    if (engine == 0) {
        try {
            run(sh("echo $$ > " + pid_file.string() + ".part; mv " + pid_file.string() + ".part " +
                   pid_file.string() + "; exec sleep 60"));
        } catch (...) {
        }
        ::_exit(0);
    }
    while (!fs::exists(pid_file)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid_t child = std::stoi(testing_support::run_tool({"cat", pid_file.string()}));
    ::kill(engine, SIGKILL);
    ::waitpid(engine, nullptr, 0);
    bool ended = testing_support::ended_within(child, 20);
    if (!ended) ::kill(child, SIGKILL);
    EXPECT_TRUE(ended) << "the child outlived its parent";
}

TEST(Runner, WorkingFolderAndMissingProgram) {
    TempDir dir;
    auto result = run(sh("pwd"), std::nullopt, 0, dir.path);
    EXPECT_EQ(result.out, fs::canonical(dir.path).string() + "\n");
    EXPECT_NE(failure_of([] { run({"/nonexistent/tool"}); }).find("Could not start tool"), std::string::npos);
}

TEST(Executable, OwnCopyFirstThenThePathOrReported) {
    TempDir dir;
    for (const char* name : {"ffprobe", "tool-only-on-the-path"}) {
        std::ofstream(dir / name) << "#!/bin/sh\n";
        fs::permissions(dir / name, fs::perms::owner_all);
    }
    std::string saved = std::getenv("PATH");
    setenv("PATH", (dir.path.string() + ":" + saved).c_str(), 1);
    // The FFmpeg that ships in the program's folder wins over one on the PATH.
    std::string own = executable("ffprobe");
    std::string elsewhere = executable("tool-only-on-the-path");
    setenv("PATH", dir.path.string().c_str(), 1);
    std::string missing = failure_of([] { executable("ffmpeg-that-is-not-here"); });
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(own, (resource_root() / "bin" / "ffprobe").string());
    EXPECT_EQ(elsewhere, (dir / "tool-only-on-the-path").string());
    EXPECT_EQ(missing, "ffmpeg-that-is-not-here is missing. Reinstall Oxbel or install FFmpeg.");
}
