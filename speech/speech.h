// Speech processing: cleanup, pause shortening, transcription, caption and
// transcript files, translation, and the caption and translation pipelines.
#pragma once

#include <string>
#include <vector>

#include "engine/frame.h"

namespace ravik {

// A timed piece of text; both times are 0 for the lines of a plain-text file.
struct Segment {
    double start = 0;
    double end = 0;
    std::string text;
};

// The line break of every text file the engine delivers.
inline const char* const LINE_BREAK = "\n";

// SubRip time: milliseconds rounded half to even, hours of two or more digits.
std::string timecode(double seconds, const std::string& decimal = ",");
// transcript.txt, captions.srt and captions.vtt, in that order, into `folder`.
void write_texts(const std::vector<Segment>& segments, const fs::path& folder);
// A plain-text (".txt"), SubRip or WebVTT file as segments, in file order.
std::vector<Segment> read_texts(const fs::path& path);
// Replaces `path` with `text` through a scratch file beside it, so a failed
// write never leaves a half-written file under the final name.
void write_text_file(const fs::path& path, const std::string& text);

void denoise_action(const Job& job);
void pauses_action(const Job& job);
void captions_action(const Job& job);
void translate_action(const Job& job);

}  // namespace ravik
