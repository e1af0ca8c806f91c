// The argument lists behind joining, rendering and merging clips, so that
// callers and tests can see exactly what FFmpeg is asked to do.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "media/media.h"

namespace ravik {

// "clip-00000.mp4": the zero-based index in at least five digits.
std::string clip_name(size_t index, const std::string& fmt);
// The concat list: one "file 'name'" line per clip, names without folders.
std::string join_list(const std::vector<fs::path>& clips);
// What ff() gets to join the clips of `fmt` listed in `list`, with the
// cover of `cover` where the format keeps one in a stream.
Args join_arguments(const fs::path& list, const std::string& fmt,
                    const std::optional<CoverSource>& cover = std::nullopt);
// The window of the source that one run reads: "-ss" and "-t" of a region,
// standing before the input so that FFmpeg seeks to it.
Args segment_arguments(const Region& region);

// Regions rendered by one FFmpeg run: consecutive regions, at most this many.
inline constexpr size_t BATCH_REGIONS = 64;
std::vector<std::vector<Region>> render_batches(const std::vector<Region>& segments);
// The format of the clips that regions are rendered into for the output
// format `fmt`: one that holds the result's picture and uncompressed sound
// ("mov" for "mp4", "mkv" for "webm", "wav" for lossy sound), so that the
// sound is encoded once, when the clips are joined.
std::string clip_format(const std::string& fmt);
// The filter graph that cuts the regions of one batch out of the window
// that starts at the first region and ends at the last one, and puts them
// one after the other: "[v]" and "[a]" are its outputs. `sound` are filters
// the sound goes through first (the layout the result's encoder takes).
std::string batch_graph(const std::vector<Region>& batch, bool video, bool audio, const Args& sound = {});
// What ff() gets to render one batch of `source` into a clip of
// clip_format(fmt); checks the stream kinds first.
Args batch_arguments(const fs::path& source, const std::vector<Region>& batch, const MediaInfo& info,
                     const std::string& fmt);
// What ff() gets to bring one input of a merge into the common shape.
Args merge_clip_arguments(const fs::path& input, const MediaInfo& info, const std::string& fmt);

inline const char* const MERGE_VIDEO_FILTER =
    "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2,setsar=1,fps=30";
// Lays sound on the timeline that its timestamps describe, from 0: gaps are
// filled with silence and overlaps cut.
inline const char* const JOIN_AUDIO_FILTER = "aresample=async=1:min_hard_comp=0.001:first_pts=0";

}  // namespace ravik
