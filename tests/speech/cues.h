// Reading recognized text in tests: the words of a cue, a listing of cues
// for failure output, and the phrases of the jfk.wav recording.
#pragma once

#include <cctype>
#include <string>
#include <vector>

#include "speech/speech.h"

namespace cues {

inline const std::vector<std::string> JFK_PARTS{"my fellow americans", "ask not what your country can do for you",
                                                "what you can do for your country"};

// Lower-case letters and digits, words parted by single spaces.
inline std::string words_of(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c)) out += char(std::tolower(c));
        else if (!out.empty() && out.back() != ' ' && (std::isspace(c) || c == ',' || c == '.')) out += ' ';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

inline std::string listing(const std::vector<ravik::Segment>& segments) {
    std::string out;
    for (const ravik::Segment& s : segments)
        out += ravik::number_text(s.start) + " --> " + ravik::number_text(s.end) + " " + s.text + "\n";
    return out;
}

}  // namespace cues
