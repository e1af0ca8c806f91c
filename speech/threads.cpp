// The thread budget of the speech libraries.
#include <algorithm>

#include "speech/speech.h"

namespace ravik {

int speech_threads(unsigned hardware) { return hardware == 0 ? 2 : int(std::min(4u, hardware)); }

}  // namespace ravik
