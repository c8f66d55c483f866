/*
 * Finds the XDG config and data homes, falling back to folders below the home directory, and joins
 * the application identifier below a base. The two folder lookups share `xdg_folder`, which reads
 * only through the injected environment.
 */
#include "core/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "identity.hpp"

namespace bv::core {
namespace {

constexpr std::string_view kNoFolder = "The application data folder is unavailable.";

// Empty and relative values are both unusable; an unset variable reads as none.
bool usable(const std::optional<std::string>& value) {
    return value && !value->empty() && value->front() == '/';
}

std::expected<std::filesystem::path, std::string> xdg_folder(const FolderEnvironment& env,
                                                             std::string_view variable,
                                                             std::string_view below_home) {
    // Lookup order: the XDG variable, then HOME, then the account database, which is asked only
    // when HOME is unusable and `account_home` is set. With XDG_CONFIG_HOME="cfg" and
    // HOME="/home/u", the result is "/home/u/.config". The result is not checked to exist.
    if (auto value = env.variable(variable); usable(value))
        return std::filesystem::path(*value);
    auto home = env.variable("HOME");
    if (!usable(home) && env.account_home)
        home = env.account_home();
    if (!usable(home))
        return std::unexpected(std::string(kNoFolder));
    return std::filesystem::path(*home) / below_home;
}

}  // namespace

FolderEnvironment system_folder_environment() {
    return {
        .variable = [](std::string_view name) -> std::optional<std::string> {
            const char* value = std::getenv(std::string(name).c_str());
            if (value == nullptr)
                return std::nullopt;
            return std::string(value);
        },
        .account_home = []() -> std::optional<std::string> {
            // When `sysconf` gives no size hint (-1 or 0), a 16384-byte buffer is used. Any error
            // from `getpwuid_r`, a missing entry or a null home directory gives none.
            long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
            std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
            passwd entry{};
            passwd* found = nullptr;
            if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
                found == nullptr || found->pw_dir == nullptr)
                return std::nullopt;
            return std::string(found->pw_dir);
        },
    };
}

std::expected<std::filesystem::path, std::string> roaming_app_data_folder(
    const FolderEnvironment& env) {
    return xdg_folder(env, "XDG_CONFIG_HOME", ".config");
}

std::expected<std::filesystem::path, std::string> local_app_data_folder(
    const FolderEnvironment& env) {
    return xdg_folder(env, "XDG_DATA_HOME", ".local/share");
}

std::filesystem::path program_folder(const std::filesystem::path& base) {
    return base / std::string(identity::kAppIdentifier);
}

}  // namespace bv::core
