#include <cstring>

#include "actions/actions.h"
#include "speech/speech.h"

namespace ravik {

bool is_action(const std::string& name) {
    for (const char* action : ACTIONS) {
        if (name == action) return true;
    }
    return false;
}

void run_action(const std::string& action, const Job& job) {
    if (action == "convert") return convert(job);
    if (action == "compress") return compress(job);
    if (action == "audio") return audio(job);
    if (action == "edit") return edit(job);
    if (action == "normalize") return normalize(job);
    if (action == "denoise") return denoise_action(job);
    if (action == "pauses") return pauses_action(job);
    if (action == "captions") return captions_action(job);
    if (action == "translate") return translate_action(job);
    throw Failure("Unknown action.");
}

}  // namespace ravik
