#include "actions/actions.h"
#include "media/media.h"

namespace ravik {

void convert(const Job& job) { encode(job.source, job.out, *job.info, job.format); }

}  // namespace ravik
