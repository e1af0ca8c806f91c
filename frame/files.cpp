#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame/frame.h"

namespace ravik {

std::string os_message(const std::string& what, int error) { return what + ": " + error_text(error); }

std::string filesystem_message(const fs::filesystem_error& failure) {
    std::string where = failure.path1().empty() ? "a file or folder" : utf8_path(failure.path1());
    return "Could not use " + where + ": " + failure.code().message();
}

namespace {

// The file is looked at before it is opened, so that no device is ever
// opened (that alone can block, or act); whatever was opened is looked at
// again, since the name may have been replaced in between. O_NONBLOCK
// keeps a FIFO put there in that moment from blocking the open.
std::string read_regular(const fs::path& path, size_t limit, const std::string& label) {
    FileFacts facts;
    if (int error = look_at(path, facts); error != 0) throw Failure(os_message("Could not read " + label, error));
    if (!facts.regular) throw Failure("Could not read " + label + ": Not a regular file");
    Fd file;
    if (int error = open_file(path, FileOpen::read_without_blocking, file.fd); error != 0) {
        throw Failure(os_message("Could not read " + label, error));
    }
    if (int error = look_at(file.fd, facts); error != 0) throw Failure(os_message("Could not read " + label, error));
    if (!facts.regular) throw Failure("Could not read " + label + ": Not a regular file");
    const std::string too_large =
        "Could not read " + label + ": File too large (more than " + std::to_string(limit >> 20) + " MiB)";
    if (static_cast<unsigned long long>(facts.size) > limit) throw Failure(too_large);
    // The size may change while we read: never take more than limit + 1 bytes.
    std::string text(static_cast<size_t>(facts.size) + 1, '\0');
    size_t done = 0;
    while (true) {
        if (done == text.size()) {
            if (text.size() > limit) throw Failure(too_large);
            text.resize(std::min(limit + 1, text.size() * 2));
        }
        size_t n = 0;
        if (int error = read_some(file.fd, text.data() + done, text.size() - done, n); error != 0) {
            throw Failure(os_message("Could not read " + label, error));
        }
        if (n == 0) break;
        done += n;
    }
    text.resize(done);
    return text;
}

// A scratch file beside its target, removed unless it was moved into place.
struct ScratchText {
    fs::path path;
    int fd = -1;

    explicit ScratchText(const fs::path& target) {
        for (int attempt = 0; fd < 0; ++attempt) {
            path = target.parent_path() /
                   os_path("." + utf8_path(target.filename()) + "." + std::to_string(process_id()) + "-" +
                           std::to_string(attempt) + ".part");
            int error = open_file(path, FileOpen::create_new, fd);
            if (fd < 0 && (error != EEXIST || attempt == 99)) {
                throw Failure(os_message("Could not write " + utf8_path(target), error));
            }
        }
    }
    ~ScratchText() {
        Fd(fd).close();
        if (!path.empty()) delete_tree(path);
    }
    ScratchText(const ScratchText&) = delete;
    ScratchText& operator=(const ScratchText&) = delete;
};

}  // namespace

namespace {

// Locked, or on a file system that has no locks.
bool try_lock(int fd) {
    int error = lock_folder(fd);
    return error == 0 || (error != EWOULDBLOCK && error != EINTR);
}

}  // namespace

LockedFolder::LockedFolder(const fs::path& parent, const std::string& prefix,
                           const std::function<std::string(int)>& failure) {
    // Between making and locking the new folder it is unlocked, and a sweep
    // by another engine may take it: then it is gone, or going, and a fresh
    // one is made.
    for (int attempt = 0; lock < 0; ++attempt) {
        std::string pattern = utf8_path(parent / os_path(prefix + "XXXXXX"));
        if (int error = make_unique_folder(pattern); error != 0) throw Failure(failure(error));
        const fs::path made = os_path(pattern);
        int fd = -1;
        open_folder(made, false, fd);
        if (fd >= 0 && try_lock(fd) && same_folder(fd, made)) {
            path = made;
            lock = fd;
        } else if (fd >= 0) {
            Fd(fd).close();
        } else {
            delete_tree(made);
        }
        if (lock < 0 && attempt == 9) throw Failure(failure(0));
    }
}

bool LockedFolder::still_there() const { return lock >= 0 && same_folder(lock, path); }

void LockedFolder::remove() {
    // Removed while still locked, so that no sweep acts on it half-way.
    if (lock < 0) return;
    delete_tree(path);
    keep();
}

void LockedFolder::keep() {
    Fd(lock).close();
    lock = -1;
}

void sweep_locked_folders(const fs::path& parent, const std::string& prefix,
                          const std::function<bool(const fs::path&)>& leftover) {
    std::vector<std::string> all, names;
    folder_names(parent, all);
    for (const std::string& name : all) {
        if (name.size() == prefix.size() + 6 && name.rfind(prefix, 0) == 0 &&
            std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                        [](unsigned char c) { return std::isalnum(c); })) {
            names.push_back(name);
        }
    }
    for (const auto& name : names) {
        check();
        fs::path path = parent / os_path(name);
        Fd fd;
        if (open_folder(path, false, fd.fd) != 0) continue;
        if (private_folder(fd.fd) && lock_folder(fd.fd) == 0 && same_folder(fd.fd, path) && leftover(path)) {
            delete_tree(path);
        }
    }
}

FolderLock::FolderLock(const fs::path& folder) {
    if (int error = open_folder(folder, true, fd.fd); error != 0) {
        throw Failure(os_message("Could not use " + utf8_path(folder), error));
    }
    while (!try_lock(fd.fd)) {
        wait_cancel(0.02);
        check();
    }
}

Json read_json_file(const fs::path& path, const std::string& name) {
    std::string text = read_regular(path, JSON_FILE_BYTES, "the " + name + " " + utf8_path(path));
    const std::string what = "The " + name;
    // The reader keeps its own stack, but what is built from its result is
    // walked by recursion: refuse the nesting before it is built.
    auto bounded = [&](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= JSON_DEPTH) {
            throw Failure(what + " is nested more than " + std::to_string(JSON_DEPTH) + " levels deep.");
        }
        return true;
    };
    try {
        return Json::parse(text, bounded);
    } catch (const Json::parse_error& e) {
        throw Failure(what + " is not valid JSON: " + e.what());
    }
}

int close_synced(int fd) {
    const int error = sync_file(fd);
    const int closing = close_file(fd);
    return error != 0 ? error : closing;
}

void write_text_file(const fs::path& path, const std::string& text) {
    ScratchText scratch(path);
    if (int error = write_all(scratch.fd, text.data(), text.size()); error != 0) {
        throw Failure(os_message("Could not write " + utf8_path(path), error));
    }
    const int fd = scratch.fd;
    scratch.fd = -1;
    if (int error = close_synced(fd); error != 0) throw Failure(os_message("Could not write " + utf8_path(path), error));
    if (int error = move_path(scratch.path, path); error != 0) {
        throw Failure(os_message("Could not write " + utf8_path(path), error));
    }
    scratch.path.clear();
}

}  // namespace ravik
