#include "front_desk_watch.hpp"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

namespace bv::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kShortestLookedFor = 6;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::expected<json, std::string> read_json(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::unexpected(file.string() + " cannot be read");
    json value = json::parse(in, nullptr, false);
    if (value.is_discarded())
        return std::unexpected(file.string() + " is not JSON");
    return value;
}

// "<place> holds [<name>]" for every secret in `text`.
void look(const std::string& text, const std::string& place, std::span<const Secret> secrets,
          std::vector<std::string>& found) {
    for (const Secret& s : secrets) {
        if (s.value.size() >= kShortestLookedFor && text.find(s.value) != std::string::npos)
            found.push_back(place + " holds [" + s.name + "]");
    }
}

// An output is looked through by its name, not again as a file.
bool skipped(const Watched& watched, const fs::path& path) {
    return std::find(watched.skipped.begin(), watched.skipped.end(), path) !=
               watched.skipped.end() ||
           std::find(watched.skipped_names.begin(), watched.skipped_names.end(),
                     path.filename().string()) != watched.skipped_names.end() ||
           std::any_of(watched.outputs.begin(), watched.outputs.end(),
                       [&path](const Watched::Output& o) { return o.path == path; });
}

// The program and the processes it started keep writing while the road looks: a folder or file
// that goes meanwhile is passed over, and seen again (or not) at the next look.
void look_below(const Watched& watched, const fs::path& folder, std::span<const Secret> secrets,
                std::vector<std::string>& found) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        if (skipped(watched, path))
            continue;
        const fs::file_status status = it->symlink_status(error);
        if (error) {
            error.clear();
            continue;
        }
        const std::string relative = path.lexically_relative(watched.folder).string();
        const std::string shown = blank(relative, secrets);
        look(relative, "the name of " + shown, secrets, found);
        if (fs::is_directory(status))
            look_below(watched, path, secrets, found);
        else if (fs::is_regular_file(status))
            look(read_text(path), shown, secrets, found);
    }
}

}  // namespace

std::string blank(std::string text, std::span<const Secret> secrets) {
    std::vector<Secret> longest_first(secrets.begin(), secrets.end());
    std::stable_sort(
        longest_first.begin(), longest_first.end(),
        [](const Secret& a, const Secret& b) { return a.value.size() > b.value.size(); });
    for (const Secret& s : longest_first) {
        if (s.value.empty())
            continue;
        const std::string shown = "[" + s.name + "]";
        for (std::size_t at = text.find(s.value); at != std::string::npos;
             at = text.find(s.value, at + shown.size())) {
            text.replace(at, s.value.size(), shown);
        }
    }
    return text;
}

std::expected<Watched, std::string> read_watched(const fs::path& file) {
    auto value = read_json(file);
    if (!value)
        return std::unexpected(std::move(value.error()));
    const auto bad = [&file] { return std::unexpected(file.string() + " is not a watch list"); };
    Watched watched;
    try {
        for (const json& output : value->at("outputs"))
            watched.outputs.push_back(
                {output.at("name").get<std::string>(), output.at("path").get<std::string>()});
        watched.folder = value->at("folder").get<std::string>();
        for (const json& path : value->at("skipped"))
            watched.skipped.emplace_back(path.get<std::string>());
        for (const json& name : value->at("skippedNames"))
            watched.skipped_names.push_back(name.get<std::string>());
    } catch (const json::exception&) {
        return bad();
    }
    if (watched.folder.empty())
        return bad();
    return watched;
}

std::vector<std::string> find_secrets(const Watched& watched, std::span<const Secret> secrets) {
    std::vector<std::string> found;
    for (const Watched::Output& output : watched.outputs)
        look(read_text(output.path), output.name, secrets, found);
    look_below(watched, watched.folder, secrets, found);
    return found;
}

std::string write_secrets(std::span<const Secret> secrets) {
    json list = json::array();
    for (const Secret& s : secrets)
        list.push_back({{"name", s.name}, {"value", s.value}});
    return list.dump(2) + "\n";
}

std::expected<std::vector<Secret>, std::string> read_secrets(const fs::path& file) {
    auto value = read_json(file);
    if (!value)
        return std::unexpected(std::move(value.error()));
    std::vector<Secret> secrets;
    try {
        for (const json& s : value->get_ref<const json::array_t&>())
            secrets.push_back({s.at("value").get<std::string>(), s.at("name").get<std::string>()});
    } catch (const json::exception&) {
        return std::unexpected(file.string() + " is not a list of secrets");
    }
    return secrets;
}

}  // namespace bv::e2e
