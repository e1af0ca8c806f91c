// Pack download: every file fetched over HTTPS into an owner-only scratch
// folder beside the pack folders, verified from the bytes as they arrive, and
// the finished folder moved into place with one rename.
#include "packs/packs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <set>

#include <curl/curl.h>

namespace ravik {

namespace {

const char* const VERIFY_FAILED = "Download verification failed. Please retry.";
const char* const USER_AGENT = "Ravik/1.0";
constexpr long TIMEOUT_SECONDS = 45;
constexpr long MAX_REDIRECTS = 10;

const char* const SCRATCH_PREFIX = ".download-";

// The download's scratch folder, owned by the download: removed on every way
// out unless it became the pack.
struct Scratch : LockedFolder {
    explicit Scratch(const fs::path& models)
        : LockedFolder(models, SCRATCH_PREFIX, [&](int error) {
              return error == 0 ? "Could not create a download folder in " + utf8_path(models) + "."
                                : os_message("Could not create a download folder in " + utf8_path(models), error);
          }) {}
};

// What a download's scratch folder holds: the pack's files, side by side.
bool holds_only_files(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!fs::is_regular_file(it->symlink_status(ec)) || ec) return false;
    }
    return !ec;
}

struct OutFile {
    fs::path path;
    int fd = -1;
    explicit OutFile(const fs::path& where) : path(where) {
        if (int error = open_file(path, FileOpen::replace, fd); error != 0) {
            throw Failure(os_message("Could not write " + utf8_path(path), error));
        }
    }
    ~OutFile() { Fd(fd).close(); }
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    void write(const char* data, size_t length) {
        if (int error = write_all(fd, data, length); error != 0) {
            throw Failure(os_message("Could not write " + utf8_path(path), error));
        }
    }
    // The rename makes the pack look complete, so its bytes must be on disk
    // first: after a power loss a folder of right-sized garbage would pass
    // the readiness test.
    void close() {
        const int error = close_synced(fd);
        fd = -1;
        if (error != 0) throw Failure(os_message("Could not write " + utf8_path(path), error));
    }
};

// The digest of one downloaded file, as the platform computes it.
struct Digest {
    Sha256 sha;
    Digest() {
        std::string library_error;
        const int error = sha256_start(sha, library_error);
        if (!library_error.empty())
            throw Failure("Downloads cannot start: its library could not be loaded (" + library_error +
                          "). Install OpenSSL 3 and try again.");
        if (error != 0) throw Failure("Could not start a SHA-256 digest.");
    }
    void update(const char* data, size_t length) {
        if (sha256_update(sha, data, length) != 0) throw Failure("Could not compute a SHA-256 digest.");
    }
    std::string hex() {
        unsigned char digest[32];
        if (sha256_finish(sha, digest) != 0) throw Failure("Could not compute a SHA-256 digest.");
        static const char* const digits = "0123456789abcdef";
        std::string out;
        for (unsigned char byte : digest) {
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        }
        return out;
    }
};

// What the transfer callbacks share with the download of one file. curl
// hands over data in small blocks; they are gathered into pieces of PIECE
// bytes (the last may be shorter), and each piece is one step of the loop:
// cancellation point, write, digest, progress.
struct Transfer {
    const std::string& message;
    unsigned long long total;     // bytes of the whole pack
    unsigned long long verified;  // bytes of the files already verified
    unsigned long long expected;  // declared size of this file
    OutFile& out;
    Digest& digest;
    unsigned long long count = 0;  // bytes of this file taken so far
    std::unique_ptr<char[]> piece = std::make_unique<char[]>(PIECE);
    size_t held = 0;
    std::exception_ptr failure;

    Transfer(const std::string& message, unsigned long long total, unsigned long long verified,
             unsigned long long expected, OutFile& out, Digest& digest)
        : message(message), total(total), verified(verified), expected(expected), out(out), digest(digest) {}

    void take_piece() {
        check();
        out.write(piece.get(), held);
        digest.update(piece.get(), held);
        count += held;
        held = 0;
        // A pack that declares no bytes at all has nothing to measure
        // against: anything it receives is reported as nearly done.
        double fraction = total == 0 ? 0.99 : std::min(0.99, double(verified + count) / double(total));
        status(message, fraction);
    }

    void receive(const char* data, size_t length) {
        // A server that sends more than the file's declared size can only
        // fail verification; stopping at once keeps it from filling the disk.
        if (length > expected - std::min(expected, count + held)) throw Failure(VERIFY_FAILED);
        while (length > 0) {
            size_t take = std::min(length, PIECE - held);
            std::memcpy(piece.get() + held, data, take);
            held += take;
            data += take;
            length -= take;
            if (held == PIECE) take_piece();
        }
    }
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    try {
        transfer->receive(data, size * count);
        return size * count;
    } catch (...) {
        // Nothing may unwind through libcurl: keep the failure, stop the transfer.
        transfer->failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
}

// Called by libcurl at least once a second even while no data arrives, so a
// cancellation, or a caller that has gone away, ends a stalled transfer at
// once instead of after the time-out.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return CANCEL.load() || reader_left() ? 1 : 0;
}

// libcurl's functions. Only downloads use libcurl, and it brings some thirty
// libraries of its own, so it is loaded when the first download starts.
struct Curl {
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_strerror) error_text;
    decltype(&curl_easy_init) init;
    decltype(&curl_easy_cleanup) cleanup;
    decltype(&curl_easy_setopt) setopt;
    decltype(&curl_easy_perform) perform;
};

const Curl& curl_library() {
    static const Curl api = [] {
        const LoadedLibrary library(library_file("curl", 4), "Downloads", "Install libcurl 4 and try again.");
        Curl found{};
        library.bind(found.global_init, "curl_global_init");
        library.bind(found.error_text, "curl_easy_strerror");
        library.bind(found.init, "curl_easy_init");
        library.bind(found.cleanup, "curl_easy_cleanup");
        library.bind(found.setopt, "curl_easy_setopt");
        library.bind(found.perform, "curl_easy_perform");
        const CURLcode rc = found.global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK) throw Failure(found.error_text(rc));
        return found;
    }();
    return api;
}

// Fetches `file` into `path`; returns the byte count and the digest.
std::pair<unsigned long long, std::string> fetch(const PackFile& file, const fs::path& path, const std::string& message,
                                                 unsigned long long total, unsigned long long verified) {
    guard_network();
    const Curl& api = curl_library();
    std::unique_ptr<CURL, decltype(api.cleanup)> curl{api.init(), api.cleanup};
    if (!curl) throw Failure("Could not start the download.");
    CURL* h = curl.get();

    OutFile out(path);
    Digest digest;
    Transfer transfer{message, total, verified, file.size, out, digest};
    char error[CURL_ERROR_SIZE] = "";

    api.setopt(h, CURLOPT_URL, file.url.c_str());
    api.setopt(h, CURLOPT_HTTPGET, 1L);
    api.setopt(h, CURLOPT_USERAGENT, USER_AGENT);
    api.setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    api.setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    // Only HTTPS, for the first request and for every redirect; a libcurl
    // too old to know these options would fetch any protocol.
    for (CURLoption option : {CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR}) {
        if (const CURLcode rc = api.setopt(h, option, "https"); rc != CURLE_OK) throw Failure(api.error_text(rc));
    }
    api.setopt(h, CURLOPT_FAILONERROR, 1L);
    api.setopt(h, CURLOPT_CONNECTTIMEOUT, TIMEOUT_SECONDS);
    // A time-out on each read, not on the whole transfer: fail when less
    // than one byte a second arrives for 45 seconds.
    api.setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    api.setopt(h, CURLOPT_LOW_SPEED_TIME, TIMEOUT_SECONDS);
    // Signals belong to the cancellation machinery, not to libcurl's timers.
    api.setopt(h, CURLOPT_NOSIGNAL, 1L);
    api.setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    api.setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl may carry a CA bundle path of its own; OpenSSL's variables
    // choose the trust store the way every other OpenSSL program does.
    const std::optional<std::string> bundle = environment_variable("SSL_CERT_FILE");
    if (bundle && !bundle->empty()) api.setopt(h, CURLOPT_CAINFO, bundle->c_str());
    const std::optional<std::string> folder = environment_variable("SSL_CERT_DIR");
    if (folder && !folder->empty()) api.setopt(h, CURLOPT_CAPATH, folder->c_str());
    api.setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
    api.setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    api.setopt(h, CURLOPT_WRITEDATA, &transfer);
    api.setopt(h, CURLOPT_NOPROGRESS, 0L);
    api.setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    api.setopt(h, CURLOPT_ERRORBUFFER, error);

    CURLcode rc = api.perform(h);
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    check();
    if (rc != CURLE_OK) {
        std::string text = error[0] != '\0' ? error : api.error_text(rc);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        throw Failure(text);
    }
    if (transfer.held > 0) transfer.take_piece();
    out.close();
    return {transfer.count, digest.hex()};
}

// What a download needs beyond what readiness reads, checked before any
// request is made.
void check_downloadable(const std::string& id, const PackEntry& entry) {
    std::string where = "The pack manifest entry \"" + id + "\"";
    std::set<std::string> names;
    for (const PackFile& file : entry.files) {
        std::string name = "\"" + file.name + "\"";
        if (file.name == MARKER) throw Failure(where + " lists a file named " + name + ", the name of the marker.");
        if (!names.insert(file.name).second) throw Failure(where + " lists the file " + name + " twice.");
        if (file.url.empty()) throw Failure(where + " gives no address for " + name + ".");
        if (file.sha256.empty()) throw Failure(where + " gives no digest for " + name + ".");
    }
}

}  // namespace

void sweep_downloads(const fs::path& models) { sweep_locked_folders(models, SCRATCH_PREFIX, holds_only_files); }

void download(const std::string& id, const std::function<void(const fs::path&)>& usable) {
    fs::path manifest = manifest_path();
    Json copy = packs(manifest);
    if (!copy.contains(id)) throw Failure("Unknown language pack.");
    PackEntry entry = pack_entry(copy, id);
    if (ready(id, manifest)) return;
    check_downloadable(id, entry);

    fs::path folder = model_dir(id);
    fs::path models = folder.parent_path();
    std::error_code ec;
    fs::create_directories(models, ec);
    if (ec) throw Failure("Could not create " + utf8_path(models) + ": " + ec.message());

    unsigned long long total = 0;
    for (const PackFile& file : entry.files) total += file.size;
    unsigned long long verified = 0;
    std::string message = "Downloading " + entry.title;

    sweep_downloads(models);
    Scratch scratch(models);
    for (const PackFile& file : entry.files) {
        auto [count, digest] = fetch(file, scratch.path / os_path(file.name), message, total, verified);
        if (count != file.size || digest != file.sha256) throw Failure(VERIFY_FAILED);
        verified += count;
    }
    // Files that verify but cannot serve their purpose are not installed.
    if (usable) usable(scratch.path);
    OutFile marker(scratch.path / MARKER);
    std::string text = marker_text(entry.json);
    marker.write(text.data(), text.size());
    marker.close();
    sync_folder(scratch.path);

    // Another download of the same pack may be finishing too: one at a
    // time replaces the folder, and one that finds the pack ready by then
    // has nothing left to do.
    FolderLock installing(models);
    if (ready(id, manifest)) return;
    if (fs::exists(fs::symlink_status(folder, ec))) {
        fs::remove_all(folder, ec);
        if (ec) throw Failure("Could not remove the old pack folder " + utf8_path(folder) + ": " + ec.message());
    }
    fs::rename(scratch.path, folder, ec);
    if (ec) throw Failure("Could not move the pack into " + utf8_path(folder) + ": " + ec.message());
    scratch.keep();
    sync_folder(models);
    emit("installed", Json{{"pack", id}});
}

}  // namespace ravik
