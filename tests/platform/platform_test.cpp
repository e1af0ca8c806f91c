// The platform layer's promises, tested the same way on every system: real
// children, real pipes, real files and locks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "support/scratch.h"

using namespace ravik;

namespace {

const std::string CHILD_PROGRAM = PLATFORM_CHILD;
const std::string PROBE_LIBRARY = PLATFORM_PROBE;

// Everything a child writes to standard output until the end of the pipe.
std::string read_to_end(int fd) {
    std::string text;
    char buffer[4096];
    size_t n = 0;
    while (read_some(fd, buffer, sizeof buffer, n) == 0 && n > 0) text.append(buffer, n);
    return text;
}

// A child of CHILD_PROGRAM and the read end of its standard output.
struct Started {
    ChildId child = 0;
    Fd out;
    explicit Started(const std::vector<std::string>& args);
};

Started::Started(const std::vector<std::string>& args) {
    Started& started = *this;
    int read_end = -1, write_end = -1;
    EXPECT_EQ(open_pipe(read_end, write_end), 0);
    started.out.fd = read_end;
    Fd write(write_end);
    Fd err;
    EXPECT_EQ(open_scratch_file(err.fd), 0);
    std::vector<std::string> full = {CHILD_PROGRAM};
    full.insert(full.end(), args.begin(), args.end());
    EXPECT_EQ(start_child(full, write.fd, err.fd, {}, started.child), 0);
}

struct Ran {
    std::string out;
    bool succeeded = false;
};

Ran run(const std::vector<std::string>& args) {
    Started started(args);
    Ran ran;
    ran.out = read_to_end(started.out.fd);
    EXPECT_TRUE(child_exited(started.child, -1));
    ran.succeeded = reap_child(started.child);
    return ran;
}

// The first line a child writes, read as it comes.
std::string first_line(int fd) {
    std::string text;
    char c = 0;
    size_t n = 0;
    while (text.find('\n') == std::string::npos && read_some(fd, &c, 1, n) == 0 && n == 1) text += c;
    return text;
}

// A fresh private folder in the scratch folder, removed at the end.
struct Scratch {
    fs::path path;
    Scratch() {
        std::string pattern = utf8_path(fs::temp_directory_path() / "ravik-platform-XXXXXX");
        EXPECT_EQ(make_unique_folder(pattern), 0);
        path = os_path(pattern);
    }
    ~Scratch() { testing_support::remove_scratch(path); }
};

}  // namespace

TEST(Children, ArgumentsArriveExactlyAsGiven) {
    const std::vector<std::string> args = {
        "plain", "with space", "", "quote\"inside", "trailing\\", "two\\\\", "back\\\\slash\\\"quote",
        "\\\\server\\share\\", "tab\there", "a b\\", "\"", "\\", "\"\"", "ends with \\\"",
        "Ünïcødé 名前 🎬", "-i", "C:\\Music Folder\\naïve song.flac", "*?&|<>^%PATH%",
    };
    std::vector<std::string> call = {"args"};
    call.insert(call.end(), args.begin(), args.end());
    Ran ran = run(call);
    EXPECT_TRUE(ran.succeeded);
    std::string expected;
    for (const auto& a : args) expected += a + '\0';
    EXPECT_EQ(ran.out, expected);
}

TEST(Children, EventLinesEndInALineFeedAlone) {
    Ran ran = run({"line"});
    EXPECT_TRUE(ran.succeeded);
    EXPECT_EQ(ran.out, "{\"type\": \"first\"}\n{\"type\": \"second\"}\n");
}

TEST(Children, AnyStatusButZeroIsAFailure) {
    struct Case {
        const char* status;
        bool succeeded;
    } cases[] = {{"0", true}, {"1", false}, {"-2", false}, {"255", false}};
    for (const auto& c : cases) EXPECT_EQ(run({"exit", c.status}).succeeded, c.succeeded) << c.status;
}

TEST(Children, AProgramThatIsNotThereSaysSo) {
    int read_end = -1, write_end = -1;
    ASSERT_EQ(open_pipe(read_end, write_end), 0);
    Fd r(read_end), w(write_end);
    ChildId child = 0;
    Scratch folder;
    int error = start_child({utf8_path(folder.path / "missing-program")}, w.fd, w.fd, {}, child);
    EXPECT_EQ(error_text(error), "No such file or directory");
}

TEST(Children, CancelEndsTheRunningChild) {
    Started started({"sleep"});
    ASSERT_EQ(first_line(started.out.fd), "sleeping\n");
    CHILD.store(started.child);
    cancel();
    EXPECT_TRUE(child_exited(started.child, 60));
    CHILD.store(0);
    EXPECT_FALSE(reap_child(started.child));
    // The wake is set for good: a wait for it ends at once.
    EXPECT_TRUE(wait_cancel(600));
    Readiness ready;
    int r = -1, w = -1;
    ASSERT_EQ(open_pipe(r, w), 0);
    Fd read_end(r), write_end(w);
    EXPECT_EQ(wait_readable(read_end.fd, true, -1, ready), 0);
    EXPECT_TRUE(ready.woken);
    EXPECT_FALSE(ready.readable);
}

// The grandchild holds the write end of our pipe: the pipe ends only when
// the grandchild has ended, which the system must see to once its parent,
// the "engine" here, is gone.
TEST(Children, AChildEndsWithTheEngineThatStartedIt) {
    Started started({"parent", CHILD_PROGRAM});
    ASSERT_EQ(first_line(started.out.fd), "ready\n");
    EXPECT_TRUE(child_exited(started.child, 60));
    EXPECT_TRUE(reap_child(started.child));
    Readiness ready;
    ASSERT_EQ(wait_readable(started.out.fd, false, 60000, ready), 0);
    ASSERT_TRUE(ready.readable) << "the grandchild outlived its parent";
    EXPECT_EQ(read_to_end(started.out.fd), "");
}

// Whether it writes or only asks, a child learns that the reader of its
// standard output has gone, and is not ended by it.
TEST(Children, AWriterLearnsThatItsReaderHasGone) {
    for (const char* mode : {"writer", "watcher"}) {
        Scratch folder;
        const fs::path told = folder.path / "told";
        Started started({mode, utf8_path(told)});
        started.out.close();
        EXPECT_TRUE(child_exited(started.child, 60)) << mode;
        EXPECT_TRUE(reap_child(started.child)) << mode;
        Fd file;
        ASSERT_EQ(open_file(told, FileOpen::read, file.fd), 0) << mode;
        EXPECT_EQ(read_to_end(file.fd), "told") << mode;
    }
}

// A reader that stops reading holds the writer only until the wake is set:
// then the lines still to come are given up, droppable or not, and the
// engine can end.
TEST(Children, AStalledReaderHoldsTheWriterOnlyUntilTheWake) {
    Scratch folder;
    const fs::path ended = folder.path / "ended";
    Started started({"stall", utf8_path(ended)});
    const bool exited = child_exited(started.child, 60);
    if (!exited) kill_child(started.child);
    EXPECT_TRUE(exited) << "the writer stayed blocked on a pipe nobody reads";
    EXPECT_EQ(reap_child(started.child), exited);
    Fd file;
    ASSERT_EQ(open_file(ended, FileOpen::read, file.fd), 0);
    EXPECT_EQ(read_to_end(file.fd), "ended");
}

// Reading at an offset leaves the position where writing goes on.
TEST(Files, ReadingAtAnOffsetLeavesThePosition) {
    Fd file;
    ASSERT_EQ(open_scratch_file(file.fd), 0);
    ASSERT_EQ(write_all(file.fd, "abcdef", 6), 0);
    char buffer[16] = {};
    ASSERT_EQ(read_at(file.fd, buffer, 2, 0), 2);
    EXPECT_EQ(std::string(buffer, 2), "ab");
    ASSERT_EQ(write_all(file.fd, "gh", 2), 0);
    EXPECT_EQ(read_at(file.fd, buffer, sizeof buffer, 0), 8);
    EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
}

// The digest of downloads, given in pieces of any size.
TEST(Digests, Sha256OfPieces) {
    struct Case {
        std::string data;
        size_t piece;
        const char* hex;
    } cases[] = {
        {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), 4099, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        Sha256 digest;
        std::string library_error;
        ASSERT_EQ(sha256_start(digest, library_error), 0) << library_error;
        for (size_t at = 0; at < c.data.size(); at += c.piece) {
            ASSERT_EQ(sha256_update(digest, c.data.data() + at, std::min(c.piece, c.data.size() - at)), 0);
        }
        unsigned char out[32];
        ASSERT_EQ(sha256_finish(digest, out), 0);
        std::string hex;
        for (unsigned char byte : out) {
            hex += "0123456789abcdef"[byte >> 4];
            hex += "0123456789abcdef"[byte & 0xF];
        }
        EXPECT_EQ(hex, c.hex) << c.data.size();
    }
}

TEST(Folders, TheLockRefusesASecondHolderUntilTheFirstEnds) {
    Scratch folder;
    Fd first, second;
    ASSERT_EQ(open_folder(folder.path, false, first.fd), 0);
    ASSERT_EQ(open_folder(folder.path, false, second.fd), 0);
    EXPECT_TRUE(private_folder(first.fd));
    EXPECT_TRUE(same_folder(first.fd, folder.path));
    ASSERT_EQ(lock_folder(first.fd), 0);
    EXPECT_EQ(lock_folder(first.fd), 0) << "the holder asking again";
    EXPECT_EQ(lock_folder(second.fd), EWOULDBLOCK);
    // Locked, the folder is still used as any other: files come and go, and
    // it can be removed.
    fs::path inside = folder.path / "work";
    EXPECT_EQ(make_folder(inside), 0);
    EXPECT_EQ(make_folder(inside), EEXIST);
    fs::remove(inside);
    first.close();
    EXPECT_EQ(lock_folder(second.fd), 0);

    // Another process: refused while it holds the lock, free once it has
    // been killed.
    Fd third;
    ASSERT_EQ(open_folder(folder.path, false, third.fd), 0);
    second.close();
    Started holder({"hold", utf8_path(folder.path)});
    ASSERT_EQ(first_line(holder.out.fd), "locked\n");
    EXPECT_EQ(lock_folder(third.fd), EWOULDBLOCK);
    kill_child(holder.child);
    EXPECT_TRUE(child_exited(holder.child, 60));
    reap_child(holder.child);
    EXPECT_EQ(lock_folder(third.fd), 0);
    third.close();

    std::error_code ec;
    fs::remove_all(folder.path, ec);
    EXPECT_FALSE(ec) << ec.message();
    Fd gone;
    EXPECT_NE(open_folder(folder.path, false, gone.fd), 0);
}

TEST(Paths, NamesThatAreNotAsciiRoundTrip) {
    Scratch folder;
    const std::vector<std::string> names = {"Ünïcødé 名前 🎬.txt", "café", "ascii only.json", "Ωμέγα"};
    for (const auto& name : names) {
        fs::path path = folder.path / os_path(name);
        EXPECT_EQ(utf8_path(path.filename()), name);
        Fd file;
        ASSERT_EQ(open_file(path, FileOpen::create_new, file.fd), 0) << name;
        ASSERT_EQ(write_all(file.fd, name.data(), name.size()), 0);
        EXPECT_EQ(sync_file(file.fd), 0);
        Fd again;
        EXPECT_EQ(open_file(path, FileOpen::create_new, again.fd), EEXIST) << name;
    }
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(folder.path)) listed.push_back(utf8_path(entry.path().filename()));
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, sorted);
    for (const auto& name : names) {
        fs::path path = os_path(utf8_path(folder.path) + "/" + name);
        FileFacts facts;
        ASSERT_EQ(look_at(path, facts), 0) << name;
        EXPECT_TRUE(facts.regular);
        EXPECT_EQ(facts.size, static_cast<long long>(name.size()));
        Fd file;
        ASSERT_EQ(open_file(path, FileOpen::read, file.fd), 0);
        EXPECT_EQ(read_to_end(file.fd), name);
    }
    FileFacts facts;
    EXPECT_EQ(error_text(look_at(folder.path / "not there", facts)), "No such file or directory");
    EXPECT_EQ(look_at(folder.path, facts), 0);
    EXPECT_FALSE(facts.regular);
    // A file moved over another replaces it in one step.
    fs::path from = folder.path / os_path(names[0]), to = folder.path / os_path(names[1]);
    EXPECT_EQ(move_path(from, to), 0);
    Fd moved;
    ASSERT_EQ(open_file(to, FileOpen::read, moved.fd), 0);
    EXPECT_EQ(read_to_end(moved.fd), names[0]);
}

// A folder path past Windows' old limit of 260 characters takes every call
// on files and folders as a short one does.
TEST(Paths, PathsOfAnyLengthTheSystemHoldsWork) {
    Scratch scratch;
    const fs::path top = scratch.path / os_path(std::string(100, 'a'));
    fs::path deep = scratch.path;
    for (char c : std::string("abc")) {
        deep /= os_path(std::string(100, c));
        ASSERT_EQ(make_folder(deep), 0);
    }
    ASSERT_GT(utf8_path(deep).size(), 300u);
    const fs::path file = deep / "file.txt";
    {
        Fd out;
        ASSERT_EQ(open_file(file, FileOpen::create_new, out.fd), 0);
        ASSERT_EQ(write_all(out.fd, "abc", 3), 0);
    }
    FileFacts facts;
    ASSERT_EQ(look_at(file, facts), 0);
    EXPECT_TRUE(facts.regular);
    EXPECT_FALSE(facts.folder);
    EXPECT_EQ(facts.size, 3);
    ASSERT_EQ(look_at(deep, facts), 0);
    EXPECT_TRUE(facts.folder);
    EXPECT_FALSE(facts.regular);
    ASSERT_EQ(copy_over(file, deep / "copy.txt"), 0);
    ASSERT_EQ(move_path(deep / "copy.txt", deep / "moved.txt"), 0);
    std::string pattern = utf8_path(deep / "made-XXXXXX");
    ASSERT_EQ(make_unique_folder(pattern), 0);
    {
        Fd folder;
        ASSERT_EQ(open_folder(os_path(pattern), false, folder.fd), 0);
        EXPECT_TRUE(private_folder(folder.fd));
        EXPECT_EQ(lock_folder(folder.fd), 0);
        EXPECT_TRUE(same_folder(folder.fd, os_path(pattern)));
        Fd second;
        ASSERT_EQ(open_folder(os_path(pattern), false, second.fd), 0);
        EXPECT_EQ(lock_folder(second.fd), EWOULDBLOCK);
    }
    std::vector<std::string> names;
    ASSERT_EQ(folder_names(deep, names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"file.txt", utf8_path(os_path(pattern).filename()), "moved.txt"}));
    EXPECT_EQ(delete_tree(top), 0);
    ASSERT_EQ(folder_names(scratch.path, names), 0);
    EXPECT_TRUE(names.empty()) << testing::PrintToString(names);
    // Nothing of that name left: nothing to do; and nothing to list.
    EXPECT_EQ(delete_tree(top), 0);
    EXPECT_EQ(folder_names(top, names), ENOENT);
}

TEST(Paths, TheDataRootFollowsTheVariables) {
    const auto saved = environment_variable("LOCALAPPDATA");
    const std::string local = utf8_path(fs::temp_directory_path()) + "/Lökål Dätä";
    set_environment_variable("LOCALAPPDATA", local);
    EXPECT_EQ(environment_variable("LOCALAPPDATA"), local);
    EXPECT_EQ(default_data_root(), os_path(local) / "Ravik");

    // Without it, the folder lies in the user's home folder.
    set_environment_variable("LOCALAPPDATA", std::nullopt);
    EXPECT_FALSE(environment_variable("LOCALAPPDATA"));
    const fs::path home = home_folder("");
    ASSERT_FALSE(home.empty());
    const fs::path root = default_data_root();
    EXPECT_EQ(root.filename(), "Ravik");
    const std::string within = utf8_path(root.lexically_relative(home));
    EXPECT_FALSE(within.empty() || within.rfind("..", 0) == 0) << utf8_path(root);
    set_environment_variable("LOCALAPPDATA", saved);
}

TEST(Paths, TextAndLibrariesFollowTheSystem) {
    // Windows ends text lines with CR LF and names libraries without a
    // version; everywhere else lines end in LF.
    const bool windows = system_name() == "win32";
    EXPECT_EQ(std::string(line_separator()), windows ? "\r\n" : "\n");
    EXPECT_EQ(library_file("whisper", 1), windows ? "whisper.dll" : "libwhisper.so.1");
    EXPECT_EQ(module_file("ggml-cpu-x64"), windows ? "ggml-cpu-x64.dll" : "libggml-cpu-x64.so");
    EXPECT_EQ(std::string(executable_suffix()), windows ? ".exe" : "");
}

TEST(Libraries, ALibraryLoadsFromAFolderWithAnyName) {
    Scratch folder;
    fs::path inside = folder.path / os_path("Bibliothèque 名前");
    fs::create_directory(inside);
    fs::path copy = inside / os_path(PROBE_LIBRARY).filename();
    fs::copy_file(os_path(PROBE_LIBRARY), copy);
    std::string error;
    void* library = load_library(utf8_path(copy), error);
    ASSERT_NE(library, nullptr) << error;
    auto answer = reinterpret_cast<int (*)()>(library_function(library, "probe_answer", error));
    ASSERT_NE(answer, nullptr) << error;
    EXPECT_EQ(answer(), 42);
    error.clear();
    EXPECT_EQ(library_function(library, "no_such_function", error), nullptr);
    EXPECT_NE(error.find("no_such_function"), std::string::npos) << error;
    unload_library(library);
    error.clear();
    EXPECT_EQ(load_library(utf8_path(inside / "missing-library"), error), nullptr);
    EXPECT_NE(error.find("missing-library"), std::string::npos) << error;
}
