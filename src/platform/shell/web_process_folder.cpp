/*
 * Returns a folder among the program's own files only after checking that the folder and each of
 * its entries is a real directory or regular file, owned by the user or root, and writable by
 * nobody else; the folder is opened without following links, and each entry is then judged through
 * that same opened descriptor.
 */
#include "platform/shell/web_process_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/program_files.hpp"

namespace bv::platform {
namespace {

// Mode 0755 passes, while 0775 or 0757 fails because of the group or other write bit.
bool owned_and_private(const struct stat& st, uid_t uid) {
    return (st.st_uid == uid || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

struct CloseDir {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace

bool is_trusted_module_folder(const std::filesystem::path& folder, uid_t uid) {
    struct stat st {};
    if (!folder.is_absolute() || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        !owned_and_private(st, uid)) {
        return false;
    }
    // O_NOFOLLOW makes the open fail if a link now sits where lstat saw a directory.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(fd));
    // fdopendir failed, so dir does not own fd and it must be closed here.
    if (!dir) {
        ::close(fd);
        return false;
    }
    // The open folder must be the one checked above.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        return false;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat item {};
        // AT_SYMLINK_NOFOLLOW reports a link as a link, which then fails both the regular-file and
        // the directory test.
        if (::fstatat(fd, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(S_ISREG(item.st_mode) || S_ISDIR(item.st_mode)) || !owned_and_private(item, uid)) {
            return false;
        }
    }
    return true;
}

std::optional<std::filesystem::path> program_module_folder(std::string_view name, uid_t uid) {
    const auto executable = running_executable();
    if (!executable) {
        return std::nullopt;
    }
    const std::filesystem::path folder = program_files_folder(*executable) / std::string(name);
    if (!is_trusted_module_folder(folder, uid)) {
        return std::nullopt;
    }
    return folder;
}

}  // namespace bv::platform
