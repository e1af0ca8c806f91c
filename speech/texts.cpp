// Caption and transcript files: writing segments as transcript.txt,
// captions.srt and captions.vtt, and reading plain text, SubRip and WebVTT
// back into segments.
#define PCRE2_CODE_UNIT_WIDTH 8

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <unistd.h>

#include <pcre2.h>

#include "media/media.h"
#include "speech/speech.h"

namespace ravik {

namespace {

// Unicode whitespace as the caption formats count it. PCRE2's \s (with UCP)
// is close but leaves out U+001C..U+001F and takes in U+180E, so the class
// is spelled out.
constexpr std::string_view WHITE =
    "\\t\\n\\x{0B}\\f\\r\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}"
    "\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
// Everything that ends a line; PCRE2's \R lacks U+001C..U+001E.
constexpr std::string_view LINE_END =
    "\\r\\n|[\\n\\r\\x{0B}\\f\\x{1C}-\\x{1E}\\x{85}\\x{2028}\\x{2029}]";


// One compiled pattern over UTF-8 with Unicode classes (\d is any decimal
// digit of any script). Subjects must be valid UTF-8 already: matching
// skips PCRE2's check, which would otherwise rescan the whole text per call.
class Pattern {
public:
    explicit Pattern(const std::string& source) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                              PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
        if (code_ == nullptr) throw Failure("Internal pattern error: " + message(error));
        data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    }
    ~Pattern() {
        pcre2_match_data_free(data_);
        pcre2_code_free(code_);
    }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    struct Match {
        size_t start = 0;
        size_t end = 0;
        std::vector<std::optional<std::string_view>> groups;  // groups[0]: group 1
    };

    // The leftmost match at or after `from`. None of our patterns can match
    // the empty string, so searching on from a match's end never stalls.
    std::optional<Match> find(std::string_view text, size_t from, uint32_t options = 0) const {
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from,
                             options | PCRE2_NO_UTF_CHECK, data_, nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
        if (rc < 0) throw Failure("Internal pattern error: " + message(rc));
        const PCRE2_SIZE* at = pcre2_get_ovector_pointer(data_);
        uint32_t count = pcre2_get_ovector_count(data_);
        Match match{at[0], at[1], {}};
        for (uint32_t i = 1; i < count; ++i) {
            if (at[2 * i] == PCRE2_UNSET) {
                match.groups.emplace_back(std::nullopt);
            } else {
                match.groups.emplace_back(text.substr(at[2 * i], at[2 * i + 1] - at[2 * i]));
            }
        }
        return match;
    }

    bool whole(std::string_view text) const {
        auto match = find(text, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
        return match.has_value();
    }

private:
    static std::string message(int code) {
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(code, buffer, sizeof buffer);
        return reinterpret_cast<const char*>(buffer);
    }
    pcre2_code* code_ = nullptr;
    pcre2_match_data* data_ = nullptr;
};

std::string read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure(os_message("Could not read " + path.string(), errno));
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            throw Failure(os_message("Could not read " + path.string(), error));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
}

// The file as text: strict UTF-8, a leading byte-order mark dropped, and
// CR LF and lone CR folded into LF before anything looks at lines.
std::string read_text(const fs::path& path) {
    std::string bytes = read_file(path);
    // Replacement turns each bad byte into three, so any change is a fault
    // and the first difference is where it lies.
    if (std::string checked = utf8_replace(bytes); checked.size() != bytes.size()) {
        auto bad = std::mismatch(bytes.begin(), bytes.end(), checked.begin()).first - bytes.begin();
        throw Failure(path.filename().string() + " is not valid UTF-8 text (invalid byte at offset " +
                      std::to_string(bad) + ").");
    }
    std::string_view view = bytes;
    if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
    std::string text;
    text.reserve(view.size());
    for (size_t i = 0; i < view.size(); ++i) {
        if (view[i] != '\r') {
            text += view[i];
        } else {
            text += '\n';
            if (i + 1 < view.size() && view[i + 1] == '\n') ++i;
        }
    }
    return text;
}

// Pieces of `text` between the matches of `separator`, leading and
// trailing empty pieces included.
std::vector<std::string_view> split(std::string_view text, const Pattern& separator) {
    std::vector<std::string_view> pieces;
    size_t from = 0;
    while (auto match = separator.find(text, from)) {
        pieces.push_back(text.substr(from, match->start - from));
        from = match->end;
    }
    pieces.push_back(text.substr(from));
    return pieces;
}

// Lines without their endings; a break at the very end opens no further line.
std::vector<std::string_view> lines_of(std::string_view text, const Pattern& line_end) {
    auto lines = split(text, line_end);
    if (lines.back().empty()) lines.pop_back();
    return lines;
}

// Code points of valid UTF-8.
char32_t next_code_point(std::string_view text, size_t& at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) return text[at++];
    int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    char32_t value = lead & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) value = (value << 6) | (byte(at + i) & 0x3F);
    at += extra + 1;
    return value;
}

std::string encode(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Decimal digits of every script are assigned in runs of ten, zero first,
// and runs that touch are whole runs of ten; so a digit's value is its
// distance from the start of the unbroken stretch of digits it lies in,
// modulo ten.
int digit_value(char32_t c, const Pattern& digit) {
    if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
    int before = 0;
    while (c - before > 0 && digit.whole(encode(c - before - 1))) ++before;
    return before % 10;
}

double number_of(std::string_view digits, const Pattern& digit) {
    double value = 0;
    size_t at = 0;
    while (at < digits.size()) value = value * 10 + digit_value(next_code_point(digits, at), digit);
    return value;
}

struct Patterns {
    Pattern line_end{std::string(LINE_END)};
    Pattern block_break{"\\n[" + std::string(WHITE) + "]*\\n"};
    Pattern visible{"[^" + std::string(WHITE) + "]"};
    Pattern stamp{"(?:(\\d+):)?(\\d{2}):(\\d{2})[,.](\\d{3})"};
    Pattern digit{"\\d"};
};

std::vector<Segment> read_plain(std::string_view text, const Patterns& p) {
    std::vector<Segment> segments;
    for (auto line : lines_of(text, p.line_end)) {
        if (p.visible.find(line, 0)) segments.push_back({0, 0, std::string(line)});
    }
    return segments;
}

std::vector<Segment> read_cues(std::string_view text, const Patterns& p) {
    std::vector<Segment> segments;
    // CR is folded away by now, so the optional CRs of "\r?\n\s*\r?\n" never
    // match and the break is LF, whitespace, LF.
    for (auto block : split(text, p.block_break)) {
        auto lines = lines_of(block, p.line_end);
        size_t timing = 0;
        while (timing < lines.size() && lines[timing].find("-->") == std::string_view::npos) ++timing;
        if (timing == lines.size()) continue;

        std::vector<double> times;
        size_t from = 0;
        while (auto match = p.stamp.find(lines[timing], from)) {
            from = match->end;
            if (times.size() == 2) throw Failure("Could not read subtitle timestamps.");
            const auto& g = match->groups;
            double hours = g[0] ? number_of(*g[0], p.digit) : 0;
            double whole = hours * 3600 + number_of(*g[1], p.digit) * 60 + number_of(*g[2], p.digit);
            times.push_back(whole + number_of(*g[3], p.digit) / 1000);
        }
        if (times.size() != 2) throw Failure("Could not read subtitle timestamps.");

        std::string cue;
        for (size_t i = timing + 1; i < lines.size(); ++i) {
            if (i > timing + 1) cue += ' ';
            cue += lines[i];
        }
        segments.push_back({times[0], times[1], std::move(cue)});
    }
    if (segments.empty()) throw Failure("No subtitle cues were found.");
    return segments;
}

}  // namespace

std::string timecode(double seconds, const std::string& decimal) {
    // std::max keeps 0 for NaN as well as for negative times.
    double rounded = std::nearbyint(std::max(0.0, seconds) * 1000);
    if (!(rounded < 9.2e18)) throw Failure("A caption time is out of range.");
    auto ms = static_cast<long long>(rounded);
    char text[64];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%s%03lld", ms / 3600000, ms / 60000 % 60,
                  ms / 1000 % 60, decimal.c_str(), ms % 1000);
    return text;
}


void write_texts(const std::vector<Segment>& segments, const fs::path& folder) {
    const std::string nl = LINE_BREAK;
    std::string transcript;
    std::string srt;
    for (size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        // Recognizer text can end inside a multi-byte character; the files
        // we deliver are UTF-8 all the same.
        std::string text = utf8_replace(s.text);
        transcript += text + nl;
        if (i > 0) srt += nl + nl;
        srt += std::to_string(i + 1) + nl + timecode(s.start) + " --> " + timecode(s.end) + nl + text;
    }
    srt += nl;

    Pattern comma{"(\\d{2}:\\d{2}:\\d{2}),(\\d{3})"};
    std::string vtt = "WEBVTT" + nl + nl;
    size_t from = 0;
    while (auto match = comma.find(srt, from)) {
        vtt.append(srt, from, match->start - from);
        vtt.append(*match->groups[0]).append(".").append(*match->groups[1]);
        from = match->end;
    }
    vtt.append(srt, from);

    write_text_file(folder / "transcript.txt", transcript);
    write_text_file(folder / "captions.srt", srt);
    write_text_file(folder / "captions.vtt", vtt);
}

std::vector<Segment> read_texts(const fs::path& path) {
    std::string text = read_text(path);
    Patterns patterns;
    if (suffix(path) == "txt") return read_plain(text, patterns);
    return read_cues(text, patterns);
}

}  // namespace ravik
