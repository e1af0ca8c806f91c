#include "actions/normalize.h"

#include <cmath>
#include <sstream>

#include "actions/actions.h"

namespace ravik {

namespace {

inline const char* const TARGET = "loudnorm=I=-16:TP=-1.5:LRA=11";
inline const char* const UNREADABLE = "Could not read the volume measurement of this file.";

// The filter writes its values as strings ("-23.54", "-inf", "nan"); a plain
// JSON number means the same.
double member(const Json& summary, const char* key) {
    if (!summary.contains(key)) throw Failure(UNREADABLE);
    const Json& value = summary[key];
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) throw Failure(UNREADABLE);
    std::optional<double> number = read_real(value.get<std::string>());
    if (!number) throw Failure(UNREADABLE);
    return *number;
}

}  // namespace

Args loudness_measure_command(const fs::path& source) {
    return {executable("ffmpeg"), "-hide_banner", "-nostdin", "-protocol_whitelist", "file,pipe", "-i",
            utf8_path(source), "-map", "0:a:0", "-af", std::string(TARGET) + ":print_format=json", "-f", "null", "-"};
}

Loudness read_loudness(const std::string& diagnostics) {
    auto brace = diagnostics.rfind('{');
    if (brace == std::string::npos) throw Failure(UNREADABLE);
    // A stream read takes one JSON value and leaves whatever follows it.
    std::istringstream in(diagnostics.substr(brace));
    Json summary;
    try {
        in >> summary;
    } catch (const Json::exception&) {
        throw Failure(UNREADABLE);
    }
    if (!summary.is_object()) throw Failure(UNREADABLE);
    return {member(summary, "input_i"), member(summary, "input_tp"), member(summary, "input_lra"),
            member(summary, "input_thresh"), member(summary, "target_offset")};
}

std::string loudness_filter(const Loudness& measured) {
    return std::string(TARGET) + ":linear=true:measured_I=" + number_text(measured.input_i) +
           ":measured_TP=" + number_text(measured.input_tp) + ":measured_LRA=" + number_text(measured.input_lra) +
           ":measured_thresh=" + number_text(measured.input_thresh) + ":offset=" + number_text(measured.target_offset);
}

std::string source_rate_filter(const MediaInfo& info) {
    return "aformat=sample_rates=" + std::to_string(info.sample_rate > 0 ? info.sample_rate : 48000);
}

void normalize(const Job& job) {
    const MediaInfo& info = *job.info;
    require_sound(info);
    status("Measuring volume");
    Loudness measured = read_loudness(run_ffmpeg(loudness_measure_command(job.source)).err);
    for (double value : {measured.input_i, measured.input_tp, measured.input_lra, measured.input_thresh,
                         measured.target_offset}) {
        if (!std::isfinite(value)) throw Failure("This recording is too quiet to normalize.");
    }
    // Only the sound changes: a picture the output format holds is copied.
    encode(job.source, job.out, info, job.format, {loudness_filter(measured), source_rate_filter(info)}, {}, {}, false,
           true);
}

}  // namespace ravik
