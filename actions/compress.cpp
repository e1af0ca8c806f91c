#include <system_error>

#include "actions/actions.h"
#include "media/media.h"

namespace ravik {

void compress(const Job& job) {
    const MediaInfo& info = *job.info;
    if (job.format == "wav" || job.format == "aiff" || job.format == "flac") {
        throw Failure("Choose MP3, M4A, Opus or a video format to reduce file size.");
    }
    // Sound with a cover has no picture to aim a size at: its sound is
    // encoded at the lower bit rate, its cover kept.
    if (info.video && !info.cover_only && !is_audio_format(job.format)) {
        // Read only here: a plain encode never looks at either key.
        double percent = number(job.request, "size_percent", 50, 10, 80);
        FileFacts facts;
        if (int error = look_at(job.source, facts); error != 0) {
            throw Failure(os_message("Could not read the size of " + utf8_path(job.source), error));
        }
        const auto bytes = static_cast<unsigned long long>(facts.size);
        double reference = number(job.request, "compression_source_bytes", Json(bytes),
                                  1, 1000000000000000LL);
        compress_video(job.source, job.out, info, job.format, job.work, percent, reference);
        return;
    }
    encode(job.source, job.out, info, job.format, {}, {}, {}, true);
}

}  // namespace ravik
