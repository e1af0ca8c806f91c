// Pack commands this build does not carry yet.
#include "packs/packs.h"

namespace ravik {

namespace {
[[noreturn]] void not_available() { throw Failure("Offline packs are not available in this version of the engine."); }
}  // namespace

fs::path require(const std::string&) { not_available(); }
void status_command() { not_available(); }
void remove_pack(const std::string&) { not_available(); }
void download(const std::string&) { not_available(); }

}  // namespace ravik
