// Where the program keeps its files on this platform: the roaming and local application data
// folders (XDG config and data homes) and the program's own folders below them. The environment
// is injected so that tests give their own roots; nothing here creates a folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bv::core {

struct FolderEnvironment {
    // An environment variable, none when unset.
    std::function<std::optional<std::string>(std::string_view name)> variable;
    // The home folder of the account running the program, for when HOME is unset or unusable.
    std::function<std::optional<std::string>()> account_home;
};

// The process environment and the account database.
FolderEnvironment system_folder_environment();

// $XDG_CONFIG_HOME, else <home>/.config. A relative or empty value is ignored, as XDG asks.
std::expected<std::filesystem::path, std::string> roaming_app_data_folder(
    const FolderEnvironment& env);
// $XDG_DATA_HOME, else <home>/.local/share.
std::expected<std::filesystem::path, std::string> local_app_data_folder(
    const FolderEnvironment& env);

// The base folder joined with the application identifier.
std::filesystem::path program_folder(const std::filesystem::path& base);

}  // namespace bv::core
