#include "support/audio.h"

#include <fstream>
#include <string>

#include "support/support.h"

namespace testing_support {

fs::path wav_from_samples(const fs::path& out, const std::vector<int16_t>& samples, int rate) {
    const fs::path raw = out.string() + ".s16";
    {
        std::ofstream file(raw, std::ios::binary);
        file.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
    }
    run_tool({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "s16le", "-ar",
              std::to_string(rate), "-ac", "1", "-i", raw.string(), "-c:a", "pcm_s16le", out.string()});
    fs::remove(raw);
    return out;
}

}  // namespace testing_support
