#include "private_mounts.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fstream>

#include "approved_set_fixture.hpp"
#include "namespace_root.hpp"
#include "secugen_standin.hpp"
#include "util/unique_fd.hpp"

namespace bv::test {
namespace {

namespace fs = std::filesystem;

// A folder that is root's and that neither its group nor others may write to.
bool roots_alone(const fs::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The first folder on the way to `folder` (itself left out) that is not root's alone; none when
// every one is.
std::optional<fs::path> first_not_roots_alone(const fs::path& folder) {
    fs::path way = "/";
    if (!roots_alone(way))
        return way;
    for (const fs::path& part : folder.parent_path().relative_path()) {
        way /= part;
        if (!roots_alone(way))
            return way;
    }
    return std::nullopt;
}

bool below(const fs::path& inner, const fs::path& outer) {
    const std::string a = inner.string();
    const std::string b = outer.string();
    return a.size() > b.size() && a.starts_with(b) && (b == "/" || a[b.size()] == '/');
}

std::string error_text(const char* what, const fs::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// Whether this process is root of a user namespace of an ordinary user's (not the first one).
bool in_user_namespace() {
    std::ifstream map("/proc/self/uid_map");
    std::uint64_t inside = 0, outside = 0, count = 0;
    map >> inside >> outside >> count;
    return !(inside == 0 && outside == 0 && count == 4294967295U);
}

// As root of a user namespace, real root's / is another user's: the child moves into a root of its
// own, a memory file system where each folder of the real / is bound at its place (still real
// root's, so another user's here) and each link made again, built over a folder of the real / that
// none of `needed` lies in.
std::optional<std::string> enter_own_root(const std::vector<fs::path>& needed) {
    fs::path staging;
    for (const char* candidate : {"/mnt", "/media", "/srv", "/opt"}) {
        const bool holds_needed = std::any_of(needed.begin(), needed.end(), [&](const fs::path& f) {
            return f == candidate || below(f, candidate);
        });
        if (!holds_needed && fs::is_directory(candidate)) {
            staging = candidate;
            break;
        }
    }
    if (staging.empty())
        return std::string("no folder of / to build a root of the child's own over");
    struct Top {
        std::string name;
        UniqueFd folder;   // a folder to bind
        fs::path link_to;  // a link to make again
    };
    std::vector<Top> tops;
    for (const auto& entry : fs::directory_iterator("/")) {
        const fs::path path = entry.path();
        if (path == staging)
            continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            tops.push_back({path.filename().string(), UniqueFd(), fs::read_symlink(path)});
        } else if (S_ISDIR(st.st_mode)) {
            UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (fd.valid())
                tops.push_back({path.filename().string(), std::move(fd), {}});
        }
    }
    if (::mount("bv-own-root", staging.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return error_text("cannot build a root over", staging);
    for (const Top& top : tops) {
        const fs::path at = staging / top.name;
        if (!top.folder.valid()) {
            if (::symlink(top.link_to.c_str(), at.c_str()) != 0)
                return error_text("cannot make the link", at);
            continue;
        }
        const std::string held = "/proc/self/fd/" + std::to_string(top.folder.get());
        if (::mkdir(at.c_str(), 0755) != 0 ||
            ::mount(held.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            return error_text("cannot bind", at);
        }
    }
    const fs::path working = fs::current_path();
    if (::chroot(staging.c_str()) != 0)
        return error_text("cannot enter", staging);
    if (::chdir(working.c_str()) != 0 && ::chdir("/") != 0)
        return error_text("cannot return to", working);
    return std::nullopt;
}

}  // namespace

std::vector<std::string> private_mounts_launcher() {
    // Started by its path (the children are spawned without a search of PATH).
    std::string unshare = "unshare";
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find(':'), rest.size());
        const fs::path candidate = fs::path(std::string(rest.substr(0, end))) / "unshare";
        if (candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) {
            unshare = candidate.string();
            break;
        }
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    if (::geteuid() == 0 && !in_namespace_root())
        return {unshare, "-m", "--propagation", "private", "--"};
    // Root of a user namespace of its own, marked as such (in_namespace_root).
    return {unshare,   "-r", "-m",  "--propagation",
            "private", "--", "env", std::string(kNamespaceRootVariable) + "=1"};
}

std::optional<std::string> roots_alone_unavailable(const std::vector<fs::path>& needed) {
    // As an ordinary user the child is root of a user namespace of its own, where the user's
    // folders are root's.
    const uid_t owner = real_root() ? 0 : ::geteuid();
    for (const fs::path& folder : needed) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != owner ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return folder.string() + " itself is not " + (real_root() ? "root's" : "this user's") +
                   " alone";
        }
    }
    if (::system(real_root() ? "unshare -m --propagation private -- true 2>/dev/null"
                             : "unshare -r -m --propagation private -- true 2>/dev/null") != 0) {
        return real_root() ? "no mount namespace can be made here"
                           : "no user namespace can be made here";
    }
    return std::nullopt;
}

std::optional<std::string> make_way_roots_alone(const std::vector<fs::path>& needed) {
    // The folders made in place of those covered must be writable by root alone.
    ::umask(022);
    std::vector<fs::path> folders;
    for (const fs::path& folder : needed) {
        std::error_code error;
        const fs::path canonical = fs::canonical(folder, error);
        if (error)
            return "cannot find " + folder.string();
        folders.push_back(canonical);
    }
    if (!roots_alone("/") && in_user_namespace()) {
        if (auto why = enter_own_root(folders))
            return why;
    }
    // Each pass covers one folder on the way; the folders made in its place are root's alone, so
    // this ends.
    for (int pass = 0; pass < 64; ++pass) {
        std::optional<fs::path> cover;
        for (const fs::path& folder : folders) {
            if (auto at = first_not_roots_alone(folder)) {
                cover = at;
                break;
            }
        }
        if (!cover)
            return std::nullopt;
        if (*cover == "/")
            return std::string("/ is not root's alone");
        // What stays below it: the needed folders that lie there, none inside another.
        std::vector<std::pair<fs::path, UniqueFd>> kept;
        for (const fs::path& folder : folders) {
            if (!below(folder, *cover))
                continue;
            bool inside_another = false;
            for (const fs::path& other : folders)
                inside_another = inside_another || below(folder, other);
            if (inside_another)
                continue;
            UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!fd.valid())
                return error_text("cannot hold", folder);
            kept.emplace_back(folder, std::move(fd));
        }
        if (::mount("bv-roots-alone", cover->c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    "mode=0755,uid=0,gid=0") != 0) {
            return error_text("cannot cover", *cover);
        }
        for (const auto& [folder, fd] : kept) {
            std::error_code error;
            fs::create_directories(folder, error);
            if (error)
                return "cannot make " + folder.string() + " again";
            const std::string held = "/proc/self/fd/" + std::to_string(fd.get());
            if (::mount(held.c_str(), folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                return error_text("cannot bind back", folder);
        }
    }
    return std::string("too many folders on the way are not root's alone");
}

std::optional<std::string> make_named_ways_roots_alone() {
    const char* named = std::getenv(kRootsAloneFolders);
    if (named == nullptr)
        return std::nullopt;
    std::vector<fs::path> folders;
    std::string_view rest = named;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find(':'), rest.size());
        if (end > 0)
            folders.emplace_back(std::string(rest.substr(0, end)));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return make_way_roots_alone(folders);
}

}  // namespace bv::test
