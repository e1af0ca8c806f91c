// The pack store: where packs live, whether one is installed and intact,
// and the --status and --remove commands.
#include "packs/packs.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ravik {

namespace {

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

// A name that can be the same file or folder on every system the engine
// runs on: no separator, no control character, none of the characters
// Windows refuses, no device name of Windows (CON, NUL.txt, lpt1, ...),
// no trailing dot or space (Windows drops them, so two names would meet),
// and short enough to leave room for the rest of a Windows path. A pack id
// also must not start with a dot: such folders are hidden, and the download
// keeps its scratch folders under names of that form.
bool portable_name(const std::string& name, bool folder) {
    if (name.empty() || name.size() > 100) return false;
    if (folder ? name[0] == '.' : name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || std::strchr("<>:\"/\\|?*", c) != nullptr) return false;
    }
    if (name.back() == '.' || name.back() == ' ') return false;
    std::string device = name.substr(0, name.find('.'));
    while (!device.empty() && device.back() == ' ') device.pop_back();
    for (char& c : device) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* reserved : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (device == reserved) return false;
    }
    if ((device.rfind("COM", 0) == 0 || device.rfind("LPT", 0) == 0) && device.size() > 3) {
        const std::string number = device.substr(3);
        // Windows takes the superscript digits one, two and three as well.
        if ((number.size() == 1 && std::isdigit(static_cast<unsigned char>(number[0]))) || number == "\xC2\xB9" ||
            number == "\xC2\xB2" || number == "\xC2\xB3") {
            return false;
        }
    }
    return true;
}

void require_portable_name(const std::string& name, const std::string& what, bool folder) {
    if (!portable_name(name, folder)) {
        throw Failure("The pack manifest gives " + what + " " + in_quotes(name) +
                      ", which cannot name a file or folder on every system.");
    }
}

// A whole number of bytes; JSON writes 5 and 5.0 alike.
std::optional<unsigned long long> byte_count(const Json& value) {
    if (value.is_number_unsigned()) return value.get<unsigned long long>();
    if (value.is_number_integer()) {
        long long n = value.get<long long>();
        if (n < 0) return std::nullopt;
        return static_cast<unsigned long long>(n);
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d >= 18446744073709551616.0) return std::nullopt;
        return static_cast<unsigned long long>(d);
    }
    return std::nullopt;
}

// Integers as sign and magnitude, so that every signed and unsigned value
// compares exactly.
struct Whole {
    bool negative;
    unsigned long long magnitude;
};

Whole whole_of(const Json& value) {
    if (value.is_number_unsigned()) return {false, value.get<unsigned long long>()};
    long long n = value.get<long long>();
    if (n < 0) return {true, 0ULL - static_cast<unsigned long long>(n)};
    return {false, static_cast<unsigned long long>(n)};
}

bool whole_equals_real(const Whole& w, double d) {
    if (!std::isfinite(d) || d != std::floor(d)) return false;
    if (w.negative) {
        if (!(d < 0) || d < -9223372036854775808.0) return false;
        return 0ULL - static_cast<unsigned long long>(static_cast<long long>(d)) == w.magnitude;
    }
    if (d < 0 || d >= 18446744073709551616.0) return false;
    return static_cast<unsigned long long>(d) == w.magnitude;
}

bool same_number(const Json& a, const Json& b) {
    bool a_whole = a.is_number_integer();  // signed or unsigned
    bool b_whole = b.is_number_integer();
    if (a_whole && b_whole) {
        Whole x = whole_of(a), y = whole_of(b);
        return (x.magnitude == 0 && y.magnitude == 0) || (x.negative == y.negative && x.magnitude == y.magnitude);
    }
    if (a_whole) return whole_equals_real(whole_of(a), b.get<double>());
    if (b_whole) return whole_equals_real(whole_of(b), a.get<double>());
    return a.get<double>() == b.get<double>();
}

// One code point from UTF-8 at `i`, which moves past it.
char32_t next_code_point(const std::string& text, size_t& i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    int extra = (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : 0;
    if (extra == 0 || i + static_cast<size_t>(extra) >= text.size()) {
        throw Failure("The pack manifest holds text that is not valid UTF-8.");
    }
    char32_t cp = lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        unsigned char c = byte(i + static_cast<size_t>(k));
        if ((c & 0xC0) != 0x80) throw Failure("The pack manifest holds text that is not valid UTF-8.");
        cp = (cp << 6) | (c & 0x3F);
    }
    i += static_cast<size_t>(extra) + 1;
    return cp;
}

void append_escape(std::string& out, unsigned unit) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
}

}  // namespace

fs::path manifest_path() { return resource_root() / "models.json"; }

fs::path data_root() {
    const std::optional<std::string> own = environment_variable("RAVIK_DATA_DIR");
    if (own && !own->empty()) return os_path(*own);
    fs::path root = default_data_root();
    if (root.empty()) throw Failure("Could not find the home folder.");
    return root;
}

Json packs(const fs::path& manifest) {
    Json value = read_json_file(manifest, "pack manifest");
    if (!value.is_object()) throw Failure("The pack manifest " + utf8_path(manifest) + " is not a JSON object.");
    return value;
}

PackEntry pack_entry(const Json& manifest, const std::string& id) {
    if (!manifest.contains(id)) throw Failure("The pack manifest has no pack " + in_quotes(id) + ".");
    const Json& json = manifest[id];
    std::string where = "The pack manifest entry " + in_quotes(id);
    if (!json.is_object()) throw Failure(where + " is not a JSON object.");
    if (!json.contains("title") || !json["title"].is_string()) throw Failure(where + " has no title.");
    if (!json.contains("license")) throw Failure(where + " has no license.");
    if (!json.contains("files") || !json["files"].is_array()) throw Failure(where + " has no files list.");

    PackEntry entry{json["title"].get<std::string>(), json["license"], {}, json};
    for (const Json& file : json["files"]) {
        if (!file.is_object() || !file.contains("name") || !file["name"].is_string()) {
            throw Failure(where + " lists a file without a name.");
        }
        PackFile f;
        f.name = file["name"].get<std::string>();
        require_portable_name(f.name, "the file name", false);
        std::optional<unsigned long long> size = file.contains("size") ? byte_count(file["size"]) : std::nullopt;
        if (!size) throw Failure(where + " gives no valid size for " + in_quotes(f.name) + ".");
        f.size = *size;
        if (file.contains("url") && file["url"].is_string()) f.url = file["url"].get<std::string>();
        if (file.contains("sha256") && file["sha256"].is_string()) f.sha256 = file["sha256"].get<std::string>();
        entry.files.push_back(std::move(f));
    }
    return entry;
}

fs::path model_dir(const std::string& id) {
    // The id becomes a folder that --remove deletes: it must not reach outside
    // the models folder, and it must be the same folder wherever the engine runs.
    require_portable_name(id, "the pack id", true);
    return data_root() / "models" / os_path(id);
}

bool ready(const std::string& id, const fs::path& manifest) {
    PackEntry entry = pack_entry(packs(manifest), id);
    fs::path folder = model_dir(id);
    for (const PackFile& file : entry.files) {
        std::error_code ec;
        fs::path path = folder / os_path(file.name);
        if (!fs::is_regular_file(fs::status(path, ec)) || ec) return false;
        if (fs::file_size(path, ec) != file.size || ec) return false;
    }
    return marker_matches(folder, id, manifest);
}

bool marker_matches(const fs::path& folder, const std::string& id, const fs::path& manifest) {
    try {
        Json marker = read_json_file(folder / MARKER, "pack marker");
        Json current = packs(manifest);
        return current.contains(id) && same_json(marker, current[id]);
    } catch (...) {
        return false;  // whatever cannot be read or parsed is not a match
    }
}

fs::path require(const std::string& id, const fs::path& manifest) {
    if (ready(id, manifest)) return model_dir(id);
    throw Failure("Download the " + pack_entry(packs(manifest), id).title + " pack in Offline tools first.");
}

bool same_json(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) return same_number(a, b);
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::object:
            // ordered_json compares members in order; the marker may hold them in any.
            if (a.size() != b.size()) return false;
            for (const auto& [key, value] : a.items()) {
                auto other = b.find(key);
                if (other == b.end() || !same_json(value, *other)) return false;
            }
            return true;
        case Json::value_t::array:
            if (a.size() != b.size()) return false;
            for (size_t i = 0; i < a.size(); ++i) {
                if (!same_json(a[i], b[i])) return false;
            }
            return true;
        default:
            return a == b;  // strings, booleans, null
    }
}

std::string marker_text(const Json& entry) {
    // The event layout already has the separators and escapes; only the
    // characters beyond ASCII, which appear inside strings alone, change.
    std::string text = json_text(entry);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            out += text[i++];
            continue;
        }
        char32_t cp = next_code_point(text, i);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            append_escape(out, 0xD800 + static_cast<unsigned>(cp >> 10));
            append_escape(out, 0xDC00 + static_cast<unsigned>(cp & 0x3FF));
        } else {
            append_escape(out, static_cast<unsigned>(cp));
        }
    }
    return out;
}

void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return;
    if (fs::is_directory(st)) {
        std::vector<fs::path> children;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
            children.push_back(it->path());
        }
        for (const fs::path& child : children) remove_tree(child);
    }
    fs::remove(path, ec);
}

void status_command() {
    fs::path manifest = manifest_path();
    Json list = Json::array();
    Json all = packs(manifest);
    // A manifest without packs needs no data folder at all.
    if (!all.empty()) sweep_downloads(data_root() / "models");
    for (const auto& [id, value] : all.items()) {
        PackEntry entry = pack_entry(all, id);
        unsigned long long bytes = 0;
        for (const PackFile& file : entry.files) bytes += file.size;
        Json record = Json::object();
        record["id"] = id;
        record["title"] = entry.title;
        record["ready"] = ready(id, manifest);
        record["bytes"] = bytes;
        record["license"] = entry.license;
        list.push_back(record);
    }
    emit("status", Json{{"packs", list}});
}

void remove_pack(const std::string& id) {
    if (!packs().contains(id)) throw Failure("Unknown pack.");
    fs::path folder = model_dir(id);
    std::error_code ec;
    if (!fs::is_directory(folder.parent_path(), ec)) return;  // nothing installed, nothing to sweep
    sweep_downloads(folder.parent_path());
    // Not in the middle of a download putting the pack in place.
    FolderLock installing(folder.parent_path());
    remove_tree(folder);
}

}  // namespace ravik
