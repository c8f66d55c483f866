// Whether the dynamic linker's own search reaches only root-owned places
// (platform/library_loader_parts.hpp). The gate answers the members' own calls of dlopen; every
// other route to the dynamic linker (a dlopen found with dlsym, dlmopen, a constructor's open, a
// system library's open, libltdl) searches as glibc does: the asking library's DT_RPATH, the
// program's DT_RPATH, LD_LIBRARY_PATH, the asking library's DT_RUNPATH, the cache and the default
// folders. So the loader makes sure that search holds nothing another user could have put there.
#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <link.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/library_loader_parts.hpp"

namespace bv::platform::loader {
namespace {

namespace fs = std::filesystem;

bool root_owned_unshared(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Every folder of a canonical path, from the root down, is root-owned and unshared.
bool canonical_folder_root_owned(const fs::path& canonical) {
    fs::path current = "/";
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0 || !root_owned_unshared(st))
        return false;
    for (const auto& part : canonical.relative_path()) {
        current /= part;
        if (::stat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !root_owned_unshared(st))
            return false;
    }
    return true;
}

std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> elements;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(':', start);
        elements.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos)
            return elements;
        start = end + 1;
    }
}

// Every element of a list of folders read from the environment is root-owned; an empty element
// (the working folder) or a relative one never is. An unset or empty variable holds nothing.
bool environment_list_trusted(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0')
        return true;
    for (const std::string& element : split_list(value)) {
        if (!root_owned_folder(element))
            return false;
    }
    return true;
}

}  // namespace

bool root_owned_folder(const std::string& folder) {
    if (folder.empty() || folder.front() != '/')
        return false;
    fs::path current = "/";
    if (!canonical_folder_root_owned(current))
        return false;
    for (const auto& part : fs::path(folder).relative_path()) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            current = current.parent_path();  // `current` is canonical
            continue;
        }
        const fs::path next = current / part;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            // Missing below a folder only root can change: only root could make it.
            return errno == ENOENT || errno == ENOTDIR;
        }
        if (S_ISLNK(st.st_mode)) {
            // The link lies in a folder only root can change; where it leads must be one too.
            const std::string resolved = canonical_path(next.string());
            if (resolved.empty() || !canonical_folder_root_owned(resolved))
                return false;
            current = resolved;
            continue;
        }
        if (!S_ISDIR(st.st_mode) || !root_owned_unshared(st))
            return false;
        current = next;
    }
    return true;
}

bool search_paths_trusted(const std::vector<std::string>& texts, const std::string& origin) {
    const bool sealed_origin = fs::path(origin) == fs::path(kFdPrefix).parent_path();
    for (const std::string& text : texts) {
        for (std::string folder : split_list(text)) {
            bool sealed_folder = false;
            for (std::string_view placeholder : {"${ORIGIN}", "$ORIGIN"}) {
                if (!folder.starts_with(placeholder))
                    continue;
                const std::string rest = folder.substr(placeholder.size());
                if (!rest.empty() && rest.front() != '/')
                    return false;
                // A sealed copy's own folder, /proc/self/fd, holds descriptors, no library names;
                // anything reached from there leads out of it.
                if (sealed_origin && !rest.empty())
                    return false;
                sealed_folder = sealed_origin;
                folder = origin + rest;
                break;
            }
            if (sealed_folder)
                continue;
            if (folder.find('$') != std::string::npos || !root_owned_folder(folder))
                return false;
        }
    }
    return true;
}

bool process_search_trusted() {
    // What glibc searches for a library without search paths of its own (libc itself): the
    // program's DT_RPATH, LD_LIBRARY_PATH as read at start (or given to the dynamic linker), then
    // its default folders. Those, like its cache (/etc/ld.so.cache, written by ldconfig from
    // root's configuration), are what every program of the machine, root's included, loads its C
    // library through: they are the system's, not judged here.
    void* libc = ::dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
    if (libc == nullptr)
        return false;
    const std::vector<fs::path> defaults = canonical_folders_of(system_library_folders());
    Dl_serinfo size{};
    bool trusted = ::dlinfo(libc, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size > 0;
    if (trusted) {
        std::unique_ptr<std::byte[]> buffer(new std::byte[size.dls_size]);
        auto* info = reinterpret_cast<Dl_serinfo*>(buffer.get());
        *info = size;
        trusted = ::dlinfo(libc, RTLD_DI_SERINFOSIZE, info) == 0 &&
                  ::dlinfo(libc, RTLD_DI_SERINFO, info) == 0;
        for (unsigned i = 0; trusted && i < info->dls_cnt; ++i) {
            const char* folder = info->dls_serpath[i].dls_name;
            if (folder == nullptr) {
                trusted = false;
                break;
            }
            const std::string canonical = *folder == '/' ? canonical_path(folder) : std::string();
            if (!canonical.empty() && std::find(defaults.begin(), defaults.end(),
                                                fs::path(canonical)) != defaults.end()) {
                continue;
            }
            trusted = root_owned_folder(folder);
        }
    }
    ::dlclose(libc);
    // libltdl reads both variables again on every open and opens what it finds by its path.
    return trusted && environment_list_trusted("LD_LIBRARY_PATH") &&
           environment_list_trusted("LTDL_LIBRARY_PATH");
}

}  // namespace bv::platform::loader
