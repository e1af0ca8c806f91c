// Speech pipelines this build does not carry yet.
#include "speech/speech.h"

namespace ravik {

namespace {
[[noreturn]] void not_available() { throw Failure("This action is not available in this version of the engine."); }
}  // namespace

void denoise_action(const Job&) { not_available(); }
void pauses_action(const Job&) { not_available(); }
void captions_action(const Job&) { not_available(); }
void translate_action(const Job&) { not_available(); }

}  // namespace ravik
