// Actions whose pipelines this build does not carry yet.
#include "actions/actions.h"

namespace ravik {

namespace {
[[noreturn]] void not_available() { throw Failure("This action is not available in this version of the engine."); }
}  // namespace

void edit(const Job&) { not_available(); }

}  // namespace ravik
