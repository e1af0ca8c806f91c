// Speech processing: cleanup, pause shortening, transcription, caption and
// transcript files, translation, and the caption and translation pipelines.
#pragma once

#include "engine/frame.h"

namespace ravik {

void denoise_action(const Job& job);
void pauses_action(const Job& job);
void captions_action(const Job& job);
void translate_action(const Job& job);

}  // namespace ravik
