/*
 * Finds the running executable through /proc/self/exe and maps it to the folder its run-time files
 * sit in.
 */
#include "platform/program_files.hpp"

#include <unistd.h>

#include <array>
#include <string>

#include "identity.hpp"

namespace bv::platform {

std::filesystem::path program_files_folder(const std::filesystem::path& executable) {
    const std::filesystem::path folder = executable.parent_path();
    if (folder.filename() == "bin") {
        return folder.parent_path() / "lib" / std::string(identity::kAppIdentifier);
    }
    return folder;
}

std::optional<std::filesystem::path> running_executable() {
    std::array<char, 4096> buffer{};
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    // readlink adds no terminator, and a link filling the buffer to its last usable byte may have
    // been cut short, so it counts as unreadable, as does an empty one.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size() - 1) {
        return std::nullopt;
    }
    return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

}  // namespace bv::platform
