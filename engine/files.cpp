#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "engine/frame.h"

namespace ravik {

std::string os_message(const std::string& what, int error) { return what + ": " + std::strerror(error); }

std::string filesystem_message(const fs::filesystem_error& failure) {
    std::string where = failure.path1().empty() ? "a file or folder" : failure.path1().string();
    return "Could not use " + where + ": " + failure.code().message();
}

namespace {

// A scratch file beside its target, removed unless it was moved into place.
struct ScratchText {
    fs::path path;
    int fd = -1;

    explicit ScratchText(const fs::path& target) {
        for (int attempt = 0; fd < 0; ++attempt) {
            path = target.parent_path() /
                   ("." + target.filename().string() + "." + std::to_string(::getpid()) + "-" +
                    std::to_string(attempt) + ".part");
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && (errno != EEXIST || attempt == 99)) {
                throw Failure(os_message("Could not write " + target.string(), errno));
            }
        }
    }
    ~ScratchText() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
    ScratchText(const ScratchText&) = delete;
    ScratchText& operator=(const ScratchText&) = delete;
};

}  // namespace

void write_text_file(const fs::path& path, const std::string& text) {
    ScratchText scratch(path);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(scratch.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure(os_message("Could not write " + path.string(), errno));
        done += static_cast<size_t>(n);
    }
    int fd = scratch.fd;
    scratch.fd = -1;
    int error = ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) throw Failure(os_message("Could not write " + path.string(), error));
    if (std::rename(scratch.path.c_str(), path.c_str()) != 0) {
        throw Failure(os_message("Could not write " + path.string(), errno));
    }
    scratch.path.clear();
}

}  // namespace ravik
