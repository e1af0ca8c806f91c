// Actions whose pipelines this build does not carry yet.
#include "actions/actions.h"

namespace ravik {

namespace {
[[noreturn]] void not_available() { throw Failure("This action is not available in this version of the engine."); }
}  // namespace

void compress(const Job&) { not_available(); }
void audio(const Job&) { not_available(); }
void normalize(const Job&) { not_available(); }

}  // namespace ravik
