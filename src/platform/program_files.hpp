// Where the program finds the files it loads beside itself at run time: the folder of its web
// process extension and the vendor fingerprint runtime. Every such lookup starts from the one
// folder `program_files_folder` names, so the build tree and an installed copy behave alike.
//
// - Built: the files lie beside the executable (`build/run/brelvanta_vkm_desktop` finds
//   `build/run/brelvanta-web-process`).
// - Installed: the executable is `<prefix>/bin/<name>` and its files are in the program's private
//   library folder `<prefix>/lib/<identifier>`, as Linux programs keep them.
//
// Which of the two is decided by the executable's own folder alone (named "bin" or not), never by
// probing for files: a missing installed folder is a failed start, not a quiet fallback.
#pragma once

#include <filesystem>
#include <optional>

namespace bv::platform {

// The folder of the files the program at `executable` (an absolute path) loads beside itself.
std::filesystem::path program_files_folder(const std::filesystem::path& executable);

// The running executable, as the kernel names it (links resolved); none when it cannot be read.
std::optional<std::filesystem::path> running_executable();

}  // namespace bv::platform
