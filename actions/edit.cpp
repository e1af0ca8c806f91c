#include "actions/edit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "actions/actions.h"

namespace ravik {

namespace {

const char* const TOO_MANY_PARTS = "Choose a longer split interval (maximum 1,000 clips).";
const size_t MAX_PARTS = 1000;

Args filters(const std::string& first, const std::string& second) { return {first, second}; }

}  // namespace

std::string part_name(size_t number, const std::string& format) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "part-%03zu.", number);
    return digits + format;
}

double least_part(const MediaInfo& info) {
    // 1152 samples: an MPEG audio frame, the longest of the usual codecs'
    // (AAC 1024, Opus 960 at 48 kHz).
    double frame = info.audio && info.sample_rate > 0 ? 1152.0 / info.sample_rate : 0;
    if (info.video && info.frame_rate > 0) frame = std::max(frame, 1 / info.frame_rate);
    // A stream that starts late by its encoder's delay (MP3) reports that
    // delay and the padding of its last frame as part of its length.
    return std::max(RESIDUE, std::min(info.audio_start, frame) + frame);
}

std::vector<SplitPart> split_plan(double duration, double interval, double residue) {
    double count = std::ceil(duration / interval);
    // One beyond the limit may still be a dropped residue; anything more is
    // refused before a list of that size is built.
    if (count > MAX_PARTS + 1) throw Failure(TOO_MANY_PARTS);
    std::vector<SplitPart> parts;
    for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
        double start = static_cast<double>(i) * interval;
        double length = std::min(interval, duration - static_cast<double>(i) * interval);
        if (i + 1 == static_cast<size_t>(count) && i > 0 && length < residue) break;
        parts.push_back({start, length});
    }
    if (parts.size() > MAX_PARTS) throw Failure(TOO_MANY_PARTS);
    return parts;
}

std::string edit_mode(const Json& request) {
    Json mode = request.contains("mode") ? request["mode"] : Json("trim");
    if (mode.is_string()) {
        for (const char* known : {"trim", "split", "speed", "fade", "merge"}) {
            if (mode == known) return known;
        }
    }
    throw Failure("Choose an editing action.");
}

std::vector<EditEncode> edit_plan(const Json& request, const std::string& mode, const MediaInfo& info,
                                  const std::string& format, const fs::path& out, const fs::path& stage) {
    const double duration = info.duration;
    if (mode == "trim") {
        double start = number(request, "start", 0, 0, duration);
        double end = number(request, "end", duration, 0, duration);
        if (end <= start) throw Failure("End must be after start.");
        return {{out, {}, {}, {"-ss", number_text(start), "-t", number_text(end - start)}}};
    }
    if (mode == "split") {
        double interval = number(request, "interval", 60, 0.2, 86400);
        std::vector<EditEncode> encodes;
        size_t number = 0;
        for (const SplitPart& part : split_plan(duration, interval, least_part(info))) {
            encodes.push_back({stage / part_name(++number, format), {}, {}, {"-t", number_text(part.length)},
                               {"-ss", number_text(part.start)}});
        }
        return encodes;
    }
    if (mode == "speed") {
        std::string rate = number_text(number(request, "speed", 1.25, 0.5, 2));
        Args af;
        if (info.audio) af.push_back("atempo=" + rate);
        return {{out, af, {"setpts=PTS/" + rate}, {}}};
    }
    if (mode == "fade") {
        double seconds = number(request, "fade", 1, 0.01, duration / 2);
        std::string length = number_text(seconds);
        std::string out_start = number_text(duration - seconds);
        Args af;
        if (info.audio) af = filters("afade=t=in:d=" + length, "afade=t=out:st=" + out_start + ":d=" + length);
        Args vf = filters("fade=t=in:d=" + length, "fade=t=out:st=" + out_start + ":d=" + length);
        return {{out, af, vf, {}}};
    }
    throw Failure("Choose an editing action.");
}

void edit(const Job& job) {
    const std::string mode = edit_mode(job.request);
    if (mode == "merge") {
        if (job.group.size() < 2) {
            throw Failure("Add at least two files to merge. Their list order is the output order.");
        }
        // The merge joins the group's own files in full, never a preview cut.
        merge_files(job.group, job.format, job.out, job.work);
        return;
    }
    for (EditEncode step : edit_plan(job.request, mode, *job.info, job.format, job.out, job.stage)) {
        // A start behind the input drops every packet before it, and a
        // cover is one packet at the very start. Sound alone is cut just
        // as exactly from an input position.
        if (job.info->cover_only && step.extra.size() >= 2 && step.extra[0] == "-ss") {
            step.seek.insert(step.seek.end(), step.extra.begin(), step.extra.begin() + 2);
            step.extra.erase(step.extra.begin(), step.extra.begin() + 2);
        }
        // FFmpeg seeks accurately to an input position: it decodes from the
        // key frame before it and drops what comes before the position.
        Args args = step.seek;
        Args rest = encode_arguments(job.source, *job.info, job.format, step.af, step.vf, step.extra);
        args.insert(args.end(), rest.begin(), rest.end());
        run_encode(args, job.source, *job.info, job.format, step.out);
    }
}

}  // namespace ravik
