// Caption and transcript files: SubRip times, the three delivered files,
// and reading plain text, SubRip and WebVTT back into segments.
#define PCRE2_CODE_UNIT_WIDTH 8

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include <pcre2.h>

#include "speech/speech.h"
#include "support/support.h"

using namespace ravik;
using testing_support::TempDir;
using testing_support::with_line_ends;

namespace {

// Binary mode brings the bytes back exactly as they stand on disk, so a comparison also checks the
// line ends. A file that can't be opened gives an empty string, which then shows up as a mismatch
// in the caller.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Binary mode lets lone carriage returns, byte order marks and invalid UTF-8 reach the reader
// unchanged. The temporary stream closes at the end of the statement, so the bytes are written out
// before a test reads the file. An existing file is truncated, which lets one path be written
// again and again.
void spit(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Used only in failure messages: std::to_string gives six decimals, too coarse to compare times
// with.
std::string describe(const std::vector<Segment>& segments) {
    std::string text;
    for (const auto& s : segments) {
        text += "(" + std::to_string(s.start) + ", " + std::to_string(s.end) + ", \"" + s.text + "\") ";
    }
    return text;
}

// A failed ASSERT_EQ returns from this helper alone, so the indexing below stays in range while
// the calling loop goes on to its next case. Times are compared to within a few units in the last
// place, since the reader and the expected values may add up their parts in a different order.
void expect_segments(const std::vector<Segment>& got, const std::vector<Segment>& want, const std::string& name) {
    ASSERT_EQ(got.size(), want.size()) << name << ": " << describe(got);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_DOUBLE_EQ(got[i].start, want[i].start) << name << " #" << i;
        EXPECT_DOUBLE_EQ(got[i].end, want[i].end) << name << " #" << i;
        EXPECT_EQ(got[i].text, want[i].text) << name << " #" << i;
    }
}

// Turns the outcome of a read into one string to compare. A read that succeeds gives "no failure:
// " and its segments, so an unexpected success shows what was read. Exceptions other than Failure
// pass through to the test framework.
std::string failure_of(const fs::path& path) {
    try {
        auto segments = read_texts(path);
        return "no failure: " + describe(segments);
    } catch (const Failure& e) {
        return e.what();
    }
}

}  // namespace

TEST(Timecode, RoundsMillisecondsHalfToEvenAndGrowsHours) {
    struct Case {
        double seconds;
        std::string expected;
    };
    // Ties go to the even millisecond: 0.0025 s is 2.5 ms and gives 002, 0.0015 s is 1.5 ms and
    // also gives 002, 0.0005 s gives 000. Rounding comes before the split into fields, so
    // 3599.9995 s carries all the way to 01:00:00,000 instead of showing 60 seconds. Negative
    // times and NaN become zero, and hours take a third digit from 360000 s on.
    const Case cases[] = {
        {-1.5, "00:00:00,000"},       {0.0, "00:00:00,000"},         {NAN, "00:00:00,000"},
        {0.0025, "00:00:00,002"},     {0.0015, "00:00:00,002"},      {0.0005, "00:00:00,000"},
        {0.0125, "00:00:00,012"},     {1.0005, "00:00:01,000"},      {1.5, "00:00:01,500"},
        {59.9994, "00:00:59,999"},    {3599.9995, "01:00:00,000"},   {3723.004, "01:02:03,004"},
        {86399.9996, "24:00:00,000"}, {360000, "100:00:00,000"},
    };
    for (const auto& c : cases) EXPECT_EQ(timecode(c.seconds), c.expected) << c.seconds;
    EXPECT_EQ(timecode(3723.004, "."), "01:02:03.004");
}

TEST(WriteTexts, WritesTranscriptSubRipAndWebVtt) {
    struct Case {
        std::string name;
        std::vector<Segment> segments;
        std::string transcript, srt, vtt;
    };
    // The WebVTT column is the SubRip text after a "WEBVTT" header, with the comma of each time
    // turned into a point, even where cue text merely looks like a time. Cues are parted by one
    // blank line, with none added after the last. An empty text keeps its cue and its transcript
    // line, and an end before its start is written as it is.
    const Case cases[] = {
        {"two segments",
         {{0, 1.5, "Hello"}, {2.25, 4, "World"}},
         "Hello\nWorld\n",
         "1\n00:00:00,000 --> 00:00:01,500\nHello\n\n2\n00:00:02,250 --> 00:00:04,000\nWorld\n",
         "WEBVTT\n\n1\n00:00:00.000 --> 00:00:01.500\nHello\n\n2\n00:00:02.250 --> 00:00:04.000\nWorld\n"},
        {"a time inside the cue text",
         {{1, 2, "at 12:30:45,250 sharp"}},
         "at 12:30:45,250 sharp\n",
         "1\n00:00:01,000 --> 00:00:02,000\nat 12:30:45,250 sharp\n",
         "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\nat 12:30:45.250 sharp\n"},
        {"Arabic-Indic digits in the cue text count as digits",
         {{1, 2, "\u0661\u0662:\u0663\u0660:\u0664\u0665,\u0662\u0665\u0660"}},
         "\u0661\u0662:\u0663\u0660:\u0664\u0665,\u0662\u0665\u0660\n",
         "1\n00:00:01,000 --> 00:00:02,000\n\u0661\u0662:\u0663\u0660:\u0664\u0665,\u0662\u0665\u0660\n",
         "WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.000\n\u0661\u0662:\u0663\u0660:\u0664\u0665.\u0662\u0665\u0660\n"},
        {"hundred hours, end before start, negative start",
         {{360000, 3, "late"}, {-2, 0.5, ""}},
         "late\n\n",
         "1\n100:00:00,000 --> 00:00:03,000\nlate\n\n2\n00:00:00,000 --> 00:00:00,500\n\n",
         "WEBVTT\n\n1\n100:00:00.000 --> 00:00:03.000\nlate\n\n2\n00:00:00.000 --> 00:00:00.500\n\n"},
        {"a broken multi-byte character becomes U+FFFD",
         {{0, 1, "caf\xC3"}},
         "caf\uFFFD\n",
         "1\n00:00:00,000 --> 00:00:01,000\ncaf\uFFFD\n",
         "WEBVTT\n\n1\n00:00:00.000 --> 00:00:01.000\ncaf\uFFFD\n"},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so that a file left by an earlier case can't stand in for
        // one that was not written.
        TempDir dir;
        write_texts(c.segments, dir.path);
        EXPECT_EQ(slurp(dir / "transcript.txt"), with_line_ends(c.transcript)) << c.name;
        EXPECT_EQ(slurp(dir / "captions.srt"), with_line_ends(c.srt)) << c.name;
        EXPECT_EQ(slurp(dir / "captions.vtt"), with_line_ends(c.vtt)) << c.name;
    }
}

TEST(WriteTexts, ReplacesExistingFilesAndLeavesNothingElse) {
    TempDir dir;
    // Far longer than the new captions, so old bytes would remain after them if the file were
    // overwritten without being cut to length.
    spit(dir / "captions.srt", std::string(10000, 'x'));
    write_texts({{0, 1, "Hi"}}, dir.path);
    EXPECT_EQ(slurp(dir / "captions.srt"), with_line_ends("1\n00:00:00,000 --> 00:00:01,000\nHi\n"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path)) names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order. The exact list then also catches a temporary
    // file left behind.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"captions.srt", "captions.vtt", "transcript.txt"}));
}

TEST(WriteTexts, FailsIntoAMissingFolder) {
    TempDir dir;
    // The folder must exist beforehand: write_texts reports a Failure instead of creating it.
    EXPECT_THROW(write_texts({{0, 1, "Hi"}}, dir / "missing"), Failure);
}

TEST(ReadTexts, ReadsPlainTextSubRipAndWebVtt) {
    struct Case {
        std::string name;  // the file name decides the reader
        std::string bytes;
        std::vector<Segment> expected;
    };
    const std::string cue = "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n2\n00:00:03,000 --> 00:00:04,000\nWorld\n";
    const std::vector<Segment> two = {{1, 2.5, "Hello"}, {3, 4, "World"}};
    // Minutes and seconds are two digits with no upper limit, so 123:59:99,999 counts as 442800 +
    // 3540 + 99.999 s. In "1234:56,789" the digits before the colon can't be hours, as only one
    // colon follows, so the stamp is 34:56,789, or 2096.789 s. In "1:2:03:04,005" the hours are 2,
    // giving 7384.005 s. Only a blank line ends a cue: without one, the next number and timing
    // line become text. Plain text gives one segment with zero times for each line that isn't
    // blank.
    const Case cases[] = {
        {"lf.srt", cue, two},
        {"crlf.srt",
         "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nWorld\r\n", two},
        {"cr.srt", "1\r00:00:01,000 --> 00:00:02,500\rHello\r\r2\r00:00:03,000 --> 00:00:04,000\rWorld\r", two},
        {"bom.srt", "\xEF\xBB\xBF" + cue, two},
        {"upper.SRT", cue, two},
        {"cues.vtt",
         "WEBVTT\n\nNOTE a comment\nspanning two lines\n\nintro\n00:00:01.000 --> 00:00:02.500 align:start "
         "position:10%\nHello\n\n01:02.500 --> 01:03.000\nWorld\n",
         {{1, 2.5, "Hello"}, {62.5, 63, "World"}}},
        {"long-hours.srt", "1\n123:00:00,000 --> 123:59:99,999\nx\n", {{442800, 442800 + 3540 + 99 + 0.999, "x"}}},
        {"two-lines.srt", "1\n00:00:01,000 --> 00:00:02,000\nfirst line\nsecond line\n", {{1, 2, "first line second line"}}},
        {"no-text.srt", "1\n00:00:01,000 --> 00:00:02,000\n\n2\n00:00:03,000 --> 00:00:04,000\nB\n",
         {{1, 2, ""}, {3, 4, "B"}}},
        {"no-gap.srt", "1\n00:00:01,000 --> 00:00:02,000\nA\n2\n00:00:03,000 --> 00:00:04,000\nB\n",
         {{1, 2, "A 2 00:00:03,000 --> 00:00:04,000 B"}}},
        {"blank-gap.srt",
         "1\n00:00:01,000 --> 00:00:02,000\nA\n \t\u3000\x1F\n\n\n2\n00:00:03,000 --> 00:00:04,000\nB",
         {{1, 2, "A"}, {3, 4, "B"}}},
        {"arabic-indic.srt",
         "1\n\u0660\u0660:\u0660\u0660:\u0660\u0661,\u0665\u0660\u0660 --> "
         "\u0660\u0660:\u0660\u0660:\u0660\u0662,\u0660\u0660\u0660\nx\n",
         {{1.5, 2, "x"}}},
        {"fullwidth.srt", "1\n\uFF10\uFF11:\uFF11\uFF12.\uFF13\uFF14\uFF15 --> 00:01:03,000\nx\n", {{72.345, 63, "x"}}},
        // Mathematical digits: five runs of ten that touch, U+1D7CE..U+1D7FF.
        {"math-digits.srt", "1\n\U0001D7CF\U0001D7D7:\U0001D7E1\U0001D7D8:\U0001D7FF\U0001D7F6,000 --> 00:00:00,000\nx\n",
         {{19 * 3600 + 90 * 60 + 90, 0, "x"}}},
        {"line-separator.srt", "1\u202800:00:01,000 --> 00:00:02,000\u2028A\u2028B\n", {{1, 2, "A B"}}},
        // Where the hours group cannot end a run of digits, the stamp starts later in the run.
        {"long-run.srt", "1\nx 1234:56,789 --> 00:00:01,000\nx\n", {{34 * 60 + 56.789, 1, "x"}}},
        {"later-hours.srt", "1\n1:2:03:04,005 --> 00:00:09.000\nx\n", {{7384.005, 9, "x"}}},
        {"digit-after.srt", "1\n00:00:01,0005 --> 00:00:02,000\nx\n", {{1, 2, "x"}}},
        {"big-hours.srt", "1\n12345:67:89.012 --> 0:00:00.000\nx\n", {{12345 * 3600 + 67 * 60 + 89.012, 0, "x"}}},
        // A line feed and white space with no second line feed joins lines, not blocks.
        {"white-line.srt", "1\n00:00:01,000 --> 00:00:02,000\nA\n \tB\n\n \n2\n00:00:03,000 --> 00:00:04,000\nC",
         {{1, 2, "A  \tB"}, {3, 4, "C"}}},
        {"plain.txt", "  Hello \n\n\t\t\n", {{0, 0, "  Hello "}}},
        {"separators.txt", "one\u2028two\u2029three\x0B" "four\x0C" "five\x1C" "six\u0085seven\r\neight\x1Fnine",
         {{0, 0, "one"}, {0, 0, "two"}, {0, 0, "three"}, {0, 0, "four"}, {0, 0, "five"}, {0, 0, "six"},
          {0, 0, "seven"}, {0, 0, "eight\x1Fnine"}}},
        // U+001F and U+3000 are whitespace; U+180E is not (no longer a space separator).
        {"whitespace.txt", "\x1F\u3000\u00A0\u2007\n\u180E\n", {{0, 0, "\u180E"}}},
        {"bom.txt", "\xEF\xBB\xBFHello\n", {{0, 0, "Hello"}}},
        {"arrows.TXT", "00:00:01,000 --> 00:00:02,000\n", {{0, 0, "00:00:01,000 --> 00:00:02,000"}}},
        {"empty.txt", "", {}},
        {"blank.txt", " \n\t\n\u2028\n", {}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The file takes the case's own name, since its ending, in either letter case, selects how
        // the bytes are read.
        spit(dir / c.name, c.bytes);
        expect_segments(read_texts(dir / c.name), c.expected, c.name);
    }
}

TEST(ReadTexts, FailsOnBadTimingEmptySubtitlesAndInvalidUtf8) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string message;
    };
    const std::string stamps = "Could not read subtitle timestamps.";
    const std::string none = "No subtitle cues were found.";
    const std::string utf8 = " is not valid UTF-8 text";
    // One bad timing line fails the whole file, even after a good cue. A block without "-->" is no
    // cue at all, so a file of such blocks gets the other message. The stray byte's offset counts
    // from the start of the file: 2 bytes for "1" and its line feed, then 30 for the timing line,
    // gives 32. The last four rows are an overlong form, a surrogate, a cut-off sequence and a
    // code point past U+10FFFF.
    const Case cases[] = {
        {"short-minutes.vtt", "WEBVTT\n\n0:01.000 --> 0:02.000\nx\n", stamps},
        {"no-millis.srt", "1\n00:00:01 --> 00:00:02\nx\n", stamps},
        {"three.srt", "1\n00:00:01,000 --> 00:00:02,000 00:00:03,000\nx\n", stamps},
        // A long run of digits ending in ":" once took a time quadratic in its length.
        {"digits.srt", "1\n00:00:00,000 -->" + std::string(100000, '1') + ":\nhello\n", stamps},
        {"one.srt", "1\n00:00:01,000 -->\nx\n", stamps},
        {"later-bad.srt", "1\n00:00:01,000 --> 00:00:02,000\nok\n\n2\n00:00:03 --> 00:00:04\nbad\n", stamps},
        {"empty.srt", "", none},
        {"header-only.vtt", "WEBVTT\n\nNOTE nothing here\n", none},
        {"no-arrow.srt", "1\n00:00:01,000 00:00:02,000\nx\n", none},
        {"stray.srt", "1\n00:00:01,000 --> 00:00:02,000\n\xFFx\n", "stray.srt is not valid UTF-8 text (invalid byte at offset 32)."},
        {"overlong.txt", "\xC0\xAF", "overlong.txt" + utf8},
        {"surrogate.txt", "a\xED\xA0\x80", "surrogate.txt" + utf8},
        {"truncated.txt", "ok \xE2\x82", "truncated.txt" + utf8},
        {"too-high.txt", "\xF4\x90\x80\x80", "too-high.txt" + utf8},
    };
    for (const auto& c : cases) {
        TempDir dir;
        spit(dir / c.name, c.bytes);
        // Only as much of the failure as the expected message holds is compared, so the UTF-8 rows
        // that stop at the shared wording leave the offset after it open.
        EXPECT_EQ(failure_of(dir / c.name).substr(0, c.message.size()), c.message) << c.name;
    }
    TempDir dir;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(failure_of(dir / "missing.srt").rfind("Could not read ", 0), 0u);
}

TEST(ReadTexts, TimestampsAreTheMatchesOfThePattern) {
    // The reader finds stamps in one pass; on random timing lines it must
    // agree with the pattern "(?:(\d+):)?(\d{2}):(\d{2})[,.](\d{3})",
    // leftmost matches without overlap, as PCRE2 finds them.
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_UTF makes the pattern match characters instead of bytes, and PCRE2_UCP widens \d to
    // every Unicode decimal digit. Without them U+0663 would not count as a digit and the expected
    // stamps would be wrong.
    pcre2_code* stamp = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("(?:(\\d+):)?(\\d{2}):(\\d{2})[,.](\\d{3})"),
                                      PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    ASSERT_NE(stamp, nullptr);
    // Sized for the whole match and its four groups. Each pcre2_match call overwrites it, so the
    // groups have to be read before the next call.
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(stamp, nullptr);
    // The value of group i of the latest match, read from byte offsets: the group runs from entry
    // 2i up to, but not including, entry 2i + 1.
    auto group = [&](const std::string& line, int i) -> double {
        const PCRE2_SIZE* at = pcre2_get_ovector_pointer(match);
        // The hours are optional. When they are absent their group is unset and counts as 0.
        if (at[2 * i] == PCRE2_UNSET) return 0;
        double value = 0;
        for (PCRE2_SIZE k = at[2 * i]; k < at[2 * i + 1];) {
            unsigned char c = static_cast<unsigned char>(line[k]);
            // The alphabet's one other digit is U+0663 ARABIC-INDIC DIGIT THREE.
            if (c < 0x80) {
                value = value * 10 + (c - '0');
                k += 1;
            } else {
                value = value * 10 + 3;
                k += 2;
            }
        }
        return value;
    };
    // Single characters and pieces of stamps, so that many lines hold two.
    const std::vector<std::string> alphabet = {"0", "1", ":", ",", ".", " ", "\u0663", "00:", "12:34",
                                               ",567", ".000", "1:02:03,004", "99", "00:00:00,000 "};
    // A fixed seed repeats the same lines on each run with a given standard library. The
    // distributions may draw differently in another library.
    std::mt19937 random(11);
    TempDir dir;
    int checked_pairs = 0;
    for (int n = 0; n < 2000; ++n) {
        std::string line;
        // The initializer draws the number of pieces once, from 2 to 12, and the loop counts it
        // down.
        for (int k = std::uniform_int_distribution<int>(2, 12)(random); k > 0; --k) {
            line += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(random)];
        }
        // The arrow makes this a timing line. Without it the block would be no cue and fail with
        // the other message. Standing at the end, it adds no digits, so it can't alter a stamp.
        line += " -->";
        std::vector<double> expected;
        // Each search starts where the last match ended, so matches can't overlap. The pattern
        // can't match an empty string, so the position moves forward until pcre2_match returns a
        // negative code.
        for (PCRE2_SIZE from = 0;;) {
            int rc = pcre2_match(stamp, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), from, 0, match, nullptr);
            if (rc < 0) break;
            // For "1:02:03,004" this is 3600 + 120 + 3 + 0.004 = 3723.004 s.
            expected.push_back(group(line, 1) * 3600 + group(line, 2) * 60 + group(line, 3) + group(line, 4) / 1000);
            from = pcre2_get_ovector_pointer(match)[1];
        }
        spit(dir / "cue.srt", "1\n" + line + "\nx\n");
        // A cue needs exactly two stamps, start and end. With none, one, or three and more, the
        // read has to fail.
        if (expected.size() == 2) {
            ++checked_pairs;
            expect_segments(read_texts(dir / "cue.srt"), {{expected[0], expected[1], "x"}}, line);
        } else {
            EXPECT_EQ(failure_of(dir / "cue.srt"), "Could not read subtitle timestamps.") << line;
        }
    }
    // Guards the test itself: if few lines held two stamps, nearly all rounds would check only the
    // failure message and say little about the times.
    EXPECT_GT(checked_pairs, 200);
    pcre2_match_data_free(match);
    pcre2_code_free(stamp);
}

TEST(ReadTexts, StopsOnCancellation) {
    TempDir dir;
    spit(dir / "cues.srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
    spit(dir / "lines.txt", "Hello\n");
    // The flag is shared by the whole process and set before either read starts. One file with
    // cues and one of plain lines show that both kinds of reading look at it.
    CANCEL.store(true);
    EXPECT_EQ(failure_of(dir / "cues.srt"), "Cancelled");
    EXPECT_EQ(failure_of(dir / "lines.txt"), "Cancelled");
    // Cleared again so that later tests in this process can read files. The EXPECT checks above
    // don't return early, so a mismatch there still reaches this line.
    CANCEL.store(false);
}
