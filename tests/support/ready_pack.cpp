#include "support/ready_pack.h"

#include "packs/packs.h"
#include "support/installation.h"

namespace testing_support {

void ready_pack(const fs::path& data, const std::string& id, const Json& entry, const std::vector<fs::path>& files) {
    const fs::path folder = data / "models" / id;
    fs::create_directories(folder);
    for (const fs::path& file : files) put_file(file, folder / file.filename());
    write_file(folder / ravik::MARKER, ravik::marker_text(entry));
}

}  // namespace testing_support
