// Caption and transcript files: writing segments as transcript.txt,
// captions.srt and captions.vtt, and reading plain text, SubRip and WebVTT
// back into segments.
#define PCRE2_CODE_UNIT_WIDTH 8

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <pcre2.h>

#include "media/media.h"
#include "speech/speech.h"

namespace ravik {

namespace {

// Unicode whitespace as the caption formats count it: PCRE2's \s (with UCP)
// is close but leaves out U+001C..U+001F and takes in U+180E.
bool is_white(char32_t c) {
    return c == '\t' || c == '\n' || c == 0x0B || c == '\f' || c == '\r' || (c >= 0x1C && c <= 0x20) || c == 0x85 ||
           c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Everything that ends a line, CR LF counting as one; PCRE2's \R lacks
// U+001C..U+001E.
bool is_line_end(char32_t c) {
    return c == '\n' || c == '\r' || c == 0x0B || c == '\f' || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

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
    Fd file;
    if (int error = open_file(path, FileOpen::read, file.fd); error != 0) {
        throw Failure(os_message("Could not read " + utf8_path(path), error));
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        check();
        size_t n = 0;
        if (int error = read_some(file.fd, buffer, sizeof buffer, n); error != 0) {
            throw Failure(os_message("Could not read " + utf8_path(path), error));
        }
        if (n == 0) break;
        bytes.append(buffer, n);
    }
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
        throw Failure(utf8_path(path.filename()) + " is not valid UTF-8 text (invalid byte at offset " +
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

// The code point of valid UTF-8 at `at`; `at` moves past it.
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

// The code point at `at`, leaving `at` alone; 0 past the end.
char32_t code_point_at(std::string_view text, size_t at) { return at < text.size() ? next_code_point(text, at) : 0; }

// Hands each line, without its ending, to `take`; a break at the very end
// opens no further line.
template <typename Take>
void each_line(std::string_view text, Take&& take) {
    size_t from = 0;
    for (size_t at = 0; at < text.size();) {
        size_t here = at;
        char32_t c = next_code_point(text, at);
        if (!is_line_end(c)) continue;
        if (c == '\r' && at < text.size() && text[at] == '\n') ++at;
        take(text.substr(from, here - from));
        from = at;
    }
    if (from < text.size()) take(text.substr(from));
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    each_line(text, [&](std::string_view line) { lines.push_back(line); });
    return lines;
}

bool has_visible(std::string_view line) {
    for (size_t at = 0; at < line.size();) {
        if (!is_white(next_code_point(line, at))) return true;
    }
    return false;
}

// The pieces between the matches of "\n\s*\n", leftmost first and without
// overlap (CR is folded away by now, so the optional CRs of "\r?\n\s*\r?\n"
// never match). A match from one line feed runs, as the greedy pattern
// does, to the last line feed of the white run that follows it; with none
// there, that line feed starts no match. One pass: a white run is crossed
// once from its line feed, and the search for the next line feed resumes at
// its end.
std::vector<std::string_view> blocks_of(std::string_view text) {
    std::vector<std::string_view> blocks;
    size_t from = 0;
    size_t search = 0;
    while (true) {
        size_t feed = text.find('\n', search);
        if (feed == std::string_view::npos) break;
        size_t at = feed + 1, last_feed = std::string_view::npos;
        while (at < text.size()) {
            size_t here = at;
            char32_t c = next_code_point(text, at);
            if (!is_white(c)) {
                at = here;
                break;
            }
            if (c == '\n') last_feed = here;
        }
        if (last_feed == std::string_view::npos) {
            search = at > feed + 1 ? at : feed + 1;
            continue;
        }
        blocks.push_back(text.substr(from, feed - from));
        from = search = last_feed + 1;
    }
    blocks.push_back(text.substr(from));
    return blocks;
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

// Decimal digits of every script (Unicode category Nd, as PCRE2's \d with
// UCP knows them). ASCII is answered at once; other code points are asked
// of the pattern once each.
class Digits {
public:
    bool operator()(char32_t c) const {
        if (c < 0x80) return c >= U'0' && c <= U'9';
        auto [known, fresh] = seen_.try_emplace(c, false);
        if (fresh) known->second = digit_.whole(encode(c));
        return known->second;
    }

    // Digits of every script are assigned in runs of ten, zero first, and
    // runs that touch are whole runs of ten; so a digit's value is its
    // distance from the start of the unbroken stretch of digits it lies in,
    // modulo ten.
    int value(char32_t c) const {
        if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
        int before = 0;
        while (c - before > 0 && (*this)(c - before - 1)) ++before;
        return before % 10;
    }

    double number(std::string_view digits) const {
        double result = 0;
        size_t at = 0;
        while (at < digits.size()) result = result * 10 + value(next_code_point(digits, at));
        return result;
    }

private:
    Pattern digit_{"\\d"};
    mutable std::unordered_map<char32_t, bool> seen_;
};

// The seconds of every match of "(?:(\d+):)?(\d{2}):(\d{2})[,.](\d{3})" in a
// timing line, leftmost first and without overlap, found in one pass. A
// backtracking matcher takes time quadratic in a long run of digits; here:
// at a digit, the hours group can only end where the unbroken run of digits
// ends (its ":" must follow a digit), so it matches from every digit of a
// run or from none, which is decided once per run. Otherwise the match
// without hours is tried, nine code points from there.
std::vector<double> timestamps(std::string_view line, const Digits& digits) {
    // Minutes, seconds and milliseconds from `at`: two digits, ":", two
    // digits, "," or ".", three digits. The end of the match, or npos.
    struct Clock {
        std::string_view minutes, seconds, millis;
        size_t end = std::string_view::npos;
    };
    auto clock_at = [&](size_t at) {
        Clock clock;
        std::string_view* group[] = {&clock.minutes, nullptr, &clock.seconds, nullptr, &clock.millis};
        const int widths[] = {2, 0, 2, 0, 3};
        const char32_t marks[] = {0, U':', 0, U',', 0};
        for (int part = 0; part < 5; ++part) {
            if (group[part] == nullptr) {
                char32_t c = code_point_at(line, at);
                if (!(c == marks[part] || (part == 3 && c == U'.'))) return Clock{};
                at += 1;
                continue;
            }
            size_t begin = at;
            for (int i = 0; i < widths[part]; ++i) {
                if (at >= line.size()) return Clock{};
                if (!digits(next_code_point(line, at))) return Clock{};
            }
            *group[part] = line.substr(begin, at - begin);
        }
        clock.end = at;
        return clock;
    };
    auto seconds_of = [&](std::string_view hours, const Clock& clock) {
        double whole = (hours.empty() ? 0 : digits.number(hours)) * 3600 + digits.number(clock.minutes) * 60 +
                       digits.number(clock.seconds);
        return whole + digits.number(clock.millis) / 1000;
    };

    std::vector<double> found;
    size_t run_end = 0;     // end of the run of digits last looked at
    Clock after_run;        // what follows that run's ":", if it matched
    for (size_t at = 0; at < line.size();) {
        size_t here = at;
        if (!digits(next_code_point(line, at))) continue;
        if (here >= run_end) {
            run_end = at;
            while (run_end < line.size()) {
                size_t next = run_end;
                if (!digits(next_code_point(line, next))) break;
                run_end = next;
            }
            after_run = code_point_at(line, run_end) == U':' ? clock_at(run_end + 1) : Clock{};
        }
        if (after_run.end != std::string_view::npos) {
            found.push_back(seconds_of(line.substr(here, run_end - here), after_run));
            at = after_run.end;
            run_end = 0;
        } else if (Clock clock = clock_at(here); clock.end != std::string_view::npos) {
            found.push_back(seconds_of({}, clock));
            at = clock.end;
            run_end = 0;
        }
    }
    return found;
}

std::vector<Segment> read_plain(std::string_view text) {
    std::vector<Segment> segments;
    each_line(text, [&](std::string_view line) {
        check();
        if (has_visible(line)) segments.push_back({0, 0, std::string(line)});
    });
    return segments;
}

std::vector<Segment> read_cues(std::string_view text) {
    std::vector<Segment> segments;
    Digits digits;
    for (auto block : blocks_of(text)) {
        check();
        auto lines = lines_of(block);
        size_t timing = 0;
        while (timing < lines.size() && lines[timing].find("-->") == std::string_view::npos) ++timing;
        if (timing == lines.size()) continue;

        std::vector<double> times = timestamps(lines[timing], digits);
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
    if (suffix(path) == "txt") return read_plain(text);
    return read_cues(text);
}

}  // namespace ravik
