// Where the program finds its web process extension: a folder among the program's own files
// (platform/program_files.hpp), which WebKit loads every module of into each web process. That
// folder must be as trustworthy as the executable itself, so it is refused unless it, and every
// entry in it, is a real directory or regular file (no link), owned by the user or by root, and
// writable by nobody else.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <optional>
#include <string_view>

namespace bv::platform {

// True when `folder` passes the checks above for the user `uid`.
bool is_trusted_module_folder(const std::filesystem::path& folder, uid_t uid);

// The folder `name` among the running program's own files, when it is trusted; none otherwise.
std::optional<std::filesystem::path> program_module_folder(std::string_view name, uid_t uid);

}  // namespace bv::platform
