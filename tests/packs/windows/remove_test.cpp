// --remove where Windows keeps a file: one held open by another program
// without leave to delete it (what permission bits do on POSIX systems).
#include <fstream>

#include "packs/local.h"
#include "packs/packs.h"

using namespace testing_support;

namespace {

TEST(Remove, DeletesWhatItCanWhenSomethingCannotBeDeleted) {
    Installation engine(Json{{"voice", pack("Voice", {})}});
    fs::path folder = engine.models() / "voice";
    fs::create_directories(folder / "locked");
    write_file(folder / "locked" / "stuck.bin", "x");
    write_file(folder / "loose.bin", "y");
    EngineRun run;
    {
        // The C runtime opens files without sharing deletion.
        std::ifstream held(folder / "locked" / "stuck.bin");
        ASSERT_TRUE(held.is_open());
        run = engine.run({"--remove", "voice"});
    }
    EXPECT_EQ(run.out, "{\"type\": \"done\", \"outputs\": []}\n");
    EXPECT_FALSE(fs::exists(folder / "loose.bin"));
    EXPECT_TRUE(fs::exists(folder / "locked" / "stuck.bin"));
}

}  // namespace
