#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "actions/actions.h"
#include "engine/engine.h"
#include "media/media.h"

namespace ravik {

namespace {

// Folders are looked at and listed through the platform's calls, which take
// paths of any length the system can hold.
bool is_folder(const fs::path& path) {
    FileFacts facts;
    return look_at(path, facts) == 0 && facts.folder;
}

bool holds_only_workspace_folders(const fs::path& path) {
    std::vector<std::string> names;
    if (folder_names(path, names) != 0) return false;
    return std::all_of(names.begin(), names.end(), [](const std::string& n) { return n == "output" || n == "work"; });
}

// The job workspace: a locked ".ravik-" folder inside the output folder with
// its stage and work folders; removed with everything in it on every way
// out of the group.
struct Workspace {
    LockedFolder root;
    explicit Workspace(const fs::path& folder)
        : root(folder, ".ravik-", [&](int error) {
              if (error == 0) return "Could not create a work folder in " + utf8_path(folder) + ".";
              if (error == ENOENT || error == ENOTDIR) return std::string(OUTPUT_FOLDER_GONE);
              return os_message("Could not create a work folder in " + utf8_path(folder), error);
          }) {
        int error = make_folder(stage());
        if (error == 0) error = make_folder(work());
        if (error != 0) throw Failure(os_message("Could not create a work folder in " + utf8_path(folder), error));
    }
    fs::path stage() const { return root.path / "output"; }
    fs::path work() const { return root.path / "work"; }

    // A failure that comes from the workspace having been taken away reads
    // as whatever step tripped over it first (FFmpeg's error text, a
    // filesystem error); the user is told what happened instead.
    void explain_loss(const fs::path& output_folder) const {
        if (CANCEL.load()) return;
        // Its two folders live as long as it does; one of them gone means the
        // workspace is being taken away, even while its own folder still
        // stands (a removal deletes what is inside first).
        if (root.still_there() && is_folder(stage()) && is_folder(work())) return;
        // Which folder went is told once the removal has settled: the
        // workspace's own folder gone, then the output folder gone too or
        // still standing a while later (a second at most each).
        for (int i = 0; i < 20 && root.still_there(); ++i) wait_wake(0.05);
        bool folder_there = is_folder(output_folder);
        for (int i = 0; i < 20 && folder_there; ++i) {
            wait_wake(0.05);
            folder_there = is_folder(output_folder);
        }
        throw Failure(folder_there ? WORK_FOLDER_GONE : OUTPUT_FOLDER_GONE);
    }
};

// Leftover workspaces of engines that were killed, in the output folder:
// holding no more than a workspace holds.
void sweep_workspaces(const fs::path& folder) { sweep_locked_folders(folder, ".ravik-", holds_only_workspace_folders); }

// Splits UTF-8 text into characters; each invalid byte counts as one
// character of its own, so no byte of a strange name is lost.
std::vector<std::string> characters(const std::string& text) {
    std::vector<std::string> chars;
    for (size_t i = 0; i < text.size();) {
        size_t n = std::max<size_t>(1, utf8_length(text, i));
        chars.push_back(text.substr(i, n));
        i += n;
    }
    return chars;
}

// The names in a folder; fails with the system's reason.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (int error = folder_names(folder, names); error != 0) {
        throw Failure(os_message("Could not look into " + utf8_path(folder), error));
    }
    return names;
}

bool stage_is_empty(const fs::path& stage) { return names_in(stage).empty(); }

}  // namespace


Json read_request(const fs::path& path) { return read_json_file(path, "request file"); }

std::string result_base_name(const std::string& stem_text, const std::string& action, size_t name_max) {
    const std::string tail = " - " + action;
    // Room for the longest numbered form, " 9999", so that every candidate
    // fits once the first does.
    const size_t reserved = tail.size() + std::string(" 9999").size();
    const size_t budget = name_max > reserved ? name_max - reserved : 0;
    std::string base;
    size_t count = 0;
    for (const std::string& ch : characters(stem_text)) {
        if (count == 100 || base.size() + ch.size() > budget) break;
        ++count;
        unsigned char c = static_cast<unsigned char>(ch[0]);
        // A byte that is no UTF-8 would make the reported path one the
        // desktop application cannot name: it goes the way of the others.
        bool bad = ch.size() == 1 && (c < 0x20 || c >= 0x80 || std::strchr("<>:\"/\\|?*", c) != nullptr);
        base += bad ? "_" : ch;
    }
    if (base.empty()) throw Failure(NAME_DOES_NOT_FIT);
    return base + tail;
}

size_t name_limit(const fs::path& folder) { return name_max(folder); }

std::vector<std::string> publish(const fs::path& stage, const fs::path& folder, const std::string& stem_text,
                                 const std::string& action) {
    std::string base = result_base_name(stem_text, action, name_limit(folder));
    fs::path target;
    for (int i = 1; i <= 9999 && target.empty(); ++i) {
        fs::path candidate = folder / os_path(i == 1 ? base : base + " " + std::to_string(i));
        if (int error = make_folder(candidate); error == 0) {
            target = candidate;
        } else if (error != EEXIST) {
            throw Failure(os_message("Could not create the result folder " + utf8_path(candidate), error));
        }
    }
    if (target.empty()) throw Failure("Could not choose an unused output name.");
    try {
        for (const auto& name : names_in(stage)) {
            if (int error = move_path(stage / os_path(name), target / os_path(name)); error != 0) {
                throw Failure(os_message("Could not move " + name + " into " + utf8_path(target), error));
            }
        }
        std::vector<std::string> paths;
        for (const auto& name : names_in(target)) paths.push_back(utf8_path(target / os_path(name)));
        std::sort(paths.begin(), paths.end());
        return paths;
    } catch (...) {
        delete_tree(target);
        throw;
    }
}

std::vector<std::string> process(const Json& request) {
    if (!request.is_object()) throw Failure("The request must be a JSON object.");
    auto get = [&](const char* key) -> const Json* {
        return request.contains(key) ? &request[key] : nullptr;
    };

    // 1. The lossless flag comes before any test.
    const Json* intermediate = get("intermediate");
    const Json* format_value = get("format");
    LOSSLESS_INTERMEDIATE = intermediate && intermediate->is_boolean() && intermediate->get<bool>() &&
                            format_value && format_value->is_string() && *format_value == "mkv";

    // 2. The action.
    Json action_value = get("action") ? *get("action") : Json("convert");

    // 3. The files, resolved.
    std::vector<fs::path> files;
    if (const Json* list = get("files")) {
        if (!list->is_array()) throw Failure("files must be a list of file paths.");
        for (const auto& entry : *list) {
            if (!entry.is_string()) throw Failure("files must be a list of file paths.");
            files.push_back(resolve_path(entry.get<std::string>(), true));
        }
    }
    // 4.
    if (files.empty() || files.size() > 200) throw Failure("Choose between 1 and 200 local files.");
    // 5.
    for (const auto& file : files) {
        std::string s = suffix(file);
        FileFacts facts;
        if (look_at(file, facts) != 0 || !facts.regular || !(AUDIO.count(s) || VIDEO.count(s) || TEXT.count(s))) {
            throw Failure("Choose a local audio, video, text or subtitle file.");
        }
    }
    // 6.
    if (!action_value.is_string() || !is_action(action_value.get<std::string>())) throw Failure("Unknown action.");
    const std::string action = action_value.get<std::string>();
    // 7.
    fs::path output_folder = files[0].parent_path();
    if (const Json* directory = get("directory"); directory && is_set(*directory)) {
        if (!directory->is_string()) throw Failure("Choose an existing output folder.");
        output_folder = resolve_path(directory->get<std::string>(), false);
    }
    {
        if (!is_folder(output_folder)) throw Failure("Choose an existing output folder.");
        // Every result path is reported as UTF-8 text, and it must name the
        // file exactly.
        if (!valid_utf8(utf8_path(output_folder))) throw Failure("Choose an output folder whose path is valid UTF-8.");
    }
    // 8.
    Json format_json = format_value ? *format_value : Json("mp4");
    if (!format_json.is_string() || !FORMATS.count(format_json.get<std::string>())) {
        throw Failure("Choose a supported output format.");
    }
    const std::string format = format_json.get<std::string>();
    // 9. The groups.
    std::vector<std::vector<fs::path>> groups;
    const Json* mode = get("mode");
    if (action == "edit" && mode && mode->is_string() && *mode == "merge") {
        groups.push_back(files);
    } else {
        for (const auto& file : files) groups.push_back({file});
    }

    const bool preview = get("preview") && is_set(*get("preview"));
    const std::string word = preview ? "preview" : action;
    // A result folder name that cannot fit is known now, not after the work.
    for (const auto& group : groups) result_base_name(stem(group[0]), word, name_limit(output_folder));
    sweep_workspaces(output_folder);
    std::vector<std::string> published;
    for (const auto& group : groups) {
        check();
        Workspace workspace(output_folder);
        try {
            fs::path source = group[0];
            std::optional<MediaInfo> info;
            if (!TEXT.count(suffix(source))) info = probe(source);
            if (!info && action != "translate") throw Failure("Text and subtitle files can only be translated.");
            fs::path out = workspace.stage() / ("result." + format);
            if (preview && info) {
                // Sound with a cover is cut into FLAC, which keeps both the
                // sound and the cover as they were.
                const std::string kind = info->cover_only ? "flac" : info->video ? "mp4" : "wav";
                fs::path cut = workspace.work() / ("preview." + kind);
                encode(source, cut, *info, kind, {}, {}, {"-t", "20"});
                source = cut;
                info = probe(cut);
            }
            Job job{request, group, source, info, format, out, workspace.stage(), workspace.work()};
            run_action(action, job);
            check();
            if (stage_is_empty(workspace.stage())) throw Failure("No output was created.");
            // A result is looked at once before it is published: a source
            // cut short or emptied where its header says otherwise lets
            // FFmpeg succeed with files that hold nothing.
            for (const auto& name : names_in(workspace.stage())) {
                const std::string kind = suffix(name);
                if (AUDIO.count(kind) || VIDEO.count(kind)) {
                    check_result(workspace.stage() / os_path(name), info && info->cover_only);
                }
            }
            auto paths = publish(workspace.stage(), output_folder, stem(group[0]), word);
            published.insert(published.end(), paths.begin(), paths.end());
            emit("saved", Json{{"outputs", paths}});
        } catch (...) {
            workspace.explain_loss(output_folder);
            throw;
        }
    }
    return published;
}

}  // namespace ravik
