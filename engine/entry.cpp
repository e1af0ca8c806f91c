#include <thread>

#include "engine/engine.h"
#include "media/media.h"
#include "packs/packs.h"
#include "speech/speech.h"

namespace ravik {

const char* const ENGINE_VERSION = RAVIK_VERSION;

void watch_cancel_marker(const fs::path& marker) {
    // Detached: a monitor that is still waiting never delays the exit.
    std::thread([marker] {
        try {
            // Looked at once at the start, then every 0.1 s: a marker that is
            // already there cancels even a job that would end in less.
            do {
                std::error_code ec;
                if (fs::exists(fs::symlink_status(marker, ec))) {
                    cancel();
                    return;
                }
            } while (!wait_cancel(0.1));
        } catch (...) {
            // A marker that cannot be examined ends the monitor, not the command.
        }
    }).detach();
}

int run_command(const std::vector<std::string>& args) {
    try {
        auto marker = std::find(args.begin(), args.end(), "--cancel-file");
        if (marker != args.end()) {
            if (marker + 1 == args.end()) throw Failure("--cancel-file needs the path of a marker file.");
            watch_cancel_marker(os_path(*(marker + 1)));
        }
        if (!args.empty() && args[0] == "--status") {
            status_command();
            return 0;
        }
        if (!args.empty() && args[0] == "--version") {
            emit("version", Json{{"engine", ENGINE_VERSION}, {"protocol", PROTOCOL_VERSION}});
            return 0;
        }
        if (args.size() >= 2 && args[0] == "--download") {
            download(args[1], check_translation_pack);
            emit("done", Json{{"outputs", Json::array()}});
            return 0;
        }
        if (args.size() >= 2 && args[0] == "--remove") {
            remove_pack(args[1]);
            emit("done", Json{{"outputs", Json::array()}});
            return 0;
        }
        if (args.size() < 2 || args[0] != "--request") throw Failure(USAGE);
        Json request = read_request(os_path(args[1]));
        offline();
        // The only programs a job starts are these two. A missing one is
        // reported where a step first needs it, as before.
        allow_only({os_path(locate("ffmpeg")), os_path(locate("ffprobe"))});
        std::vector<std::string> outputs = process(request);
        emit("done", Json{{"outputs", outputs}});
        return 0;
    } catch (const fs::filesystem_error& failure) {
        emit("error", Json{{"message", filesystem_message(failure)}});
        return 1;
    } catch (const std::exception& failure) {
        emit("error", Json{{"message", failure.what()}});
        return 1;
    }
}

}  // namespace ravik
