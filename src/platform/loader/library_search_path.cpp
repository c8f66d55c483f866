// Whether the dynamic linker's own search reaches only root-owned places
// (library_loader_parts.hpp). The gate answers the members' own calls of dlopen; every
// other route to the dynamic linker (a dlopen found with dlsym, dlmopen, a constructor's open, a
// system library's open, libltdl) searches as glibc does: the DT_RPATH of the asking library and
// of those that loaded it, the program's DT_RPATH, LD_LIBRARY_PATH, the asking library's
// DT_RUNPATH, the cache and the default folders, and below each folder of those lists first the
// subfolders of the processor (library_search_hardware.cpp). So the loader makes sure
// that search holds nothing another user could have put there, and says which element it refused
// and why.
#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <link.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/loader/library_loader_parts.hpp"
#include "platform/loader/linker_cache.hpp"
#include "platform/loader/loop_images.hpp"
#include "platform/loader/mount_table.hpp"

namespace bv::platform::loader {
namespace {

namespace fs = std::filesystem;

// What is wrong with a folder on the way down a path, as stat shows it.
std::optional<FolderFault> stat_fault(const struct stat& st) {
    if (!S_ISDIR(st.st_mode))
        return FolderFault::not_folder;
    if (st.st_uid != 0)
        return FolderFault::not_roots;
    if ((st.st_mode & S_IWOTH) != 0)
        return FolderFault::others_writable;
    if ((st.st_mode & S_IWGRP) != 0)
        return FolderFault::group_writable;
    return std::nullopt;
}

// Whether a path (as written, or canonical) lies in /proc: what a folder there holds, or where a
// link there leads (/proc/self/cwd, /proc/<pid>/root), is another from one moment to the next.
bool in_proc(const fs::path& path) {
    const std::string normal = path.lexically_normal().string();
    return normal == "/proc" || normal.starts_with("/proc/");
}

// Where a walk down a path came to: the folder reached (canonical, every folder on the way judged),
// nothing (a name missing below a folder only root can change, with nothing judged after it
// leading back out), or the folder at fault. A refusal for /proc with no folder named is named by
// the link that led there. `passed_missing`: a name on the way was missing.
struct Walked {
    std::optional<fs::path> reached;
    std::optional<FolderRefusal> refused;
    bool passed_missing = false;
};

// At most this many links are followed in one walk, as the kernel does.
constexpr int kMostLinksFollowed = 40;

// What a mount is made of, judged as the folders of a search are: a mount of mounts of mounts is
// refused past this depth.
constexpr int kMostMountsWithin = 8;
thread_local int mounts_within = 0;

// On a file system whose server says who owns each file (FUSE), what lstat shows is the server's
// word: a folder there is root's only when the mount is, its server root's own. An overlay shows
// the owners of its layers' files, a file system on a loop device those its image's author wrote:
// a folder there is root's only when each layer passes, or when the image is root's alone.
std::optional<FolderRefusal> mount_fault(const fs::path& folder, const struct stat& seen,
                                         const struct statfs& mounted) {
    const auto refused = [&](FolderFault fault) { return FolderRefusal{folder.string(), fault}; };
    if (mounted.f_type == FUSE_SUPER_MAGIC) {
        switch (fuse_mount_owner(folder.string())) {
            case MountOwner::roots:
                return std::nullopt;
            case MountOwner::not_roots:
                return refused(FolderFault::server_not_roots);
            case MountOwner::unknown:
                break;
        }
        return refused(FolderFault::unexaminable);
    }
    const auto within = [&](const std::string& part,
                            const std::string& through) -> std::optional<FolderRefusal> {
        if (mounts_within >= kMostMountsWithin)
            return FolderRefusal{part, FolderFault::unexaminable, through};
        ++mounts_within;
        auto refusal = folder_refusal(part);
        --mounts_within;
        if (refusal && refusal->through.empty())
            refusal->through = through;
        return refusal;
    };
    if (mounted.f_type == OVERLAYFS_SUPER_MAGIC) {
        const auto layers = overlay_layers_of(folder.string());
        if (!layers)
            return refused(FolderFault::unexaminable);
        const std::string through = "a layer of the overlay " + folder.string() + " lies on";
        for (const std::string& layer : *layers) {
            if (auto refusal = within(layer, through))
                return refusal;
            // A layer that is not there is not what the overlay shows.
            struct stat st {};
            if (::stat(layer.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return FolderRefusal{layer, FolderFault::unexaminable, through};
        }
        return std::nullopt;
    }
    const auto images = loop_images_of(folder.string(), major(seen.st_dev), minor(seen.st_dev));
    if (!images)
        return refused(FolderFault::unexaminable);
    for (const ImageFile& file : *images) {
        const std::string& image = file.path;
        const std::string through = (file.straight ? "the image file of the file system "
                                                   : "the image file of the loop device ") +
                                    folder.string() + " lies on";
        // The kernel names a deleted image file by its last path and this mark.
        constexpr std::string_view kDeleted = " (deleted)";
        if (!file.straight && image.ends_with(kDeleted)) {
            return FolderRefusal{folder.string(), FolderFault::image_deleted,
                                 image.substr(0, image.size() - kDeleted.size())};
        }
        struct stat st {};
        if (image.empty() || image.front() != '/' || ::lstat(image.c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode))
            return FolderRefusal{image, FolderFault::unexaminable, through};
        if (st.st_uid != 0)
            return FolderRefusal{image, FolderFault::not_roots, through};
        if ((st.st_mode & S_IWOTH) != 0)
            return FolderRefusal{image, FolderFault::others_writable, through};
        if ((st.st_mode & S_IWGRP) != 0)
            return FolderRefusal{image, FolderFault::group_writable, through};
        if (auto refusal = within(fs::path(image).parent_path().string(), through))
            return refusal;
    }
    return std::nullopt;
}

// Walks `names` down from `current` (canonical, judged), judging each folder before anything it
// holds is trusted. A link lies in a folder just judged, so only root can change it; its text is
// walked in its place, one step at a time, so that a link into /proc is seen at the step that
// leads there (realpath would follow /proc/self/cwd to the working folder of the moment, which a
// chdir changes). A name that is missing, or a file of root's where a folder would be, could
// become a folder only by root's hand (it lies in a folder only root can change); what follows it
// is walked as the kernel would once it is one: ".." after it comes back to the folder it lies
// in, and from there the walk goes on judging.
Walked walk_down(fs::path current, const fs::path& names, int& links) {
    std::vector<fs::path> missing;  // the names below `current` that are not there yet
    bool passed_missing = false;
    for (const auto& part : names.relative_path()) {
        if (part.empty() || part == ".")
            continue;
        if (!missing.empty()) {
            if (part == "..")
                missing.pop_back();
            else
                missing.push_back(part);
            continue;
        }
        if (part == "..") {
            current = current.parent_path();  // canonical: its parent was judged on the way
            continue;
        }
        const fs::path next = current / part;
        if (in_proc(next))
            return {{}, FolderRefusal{{}, FolderFault::in_proc}};
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR)
                return {{}, FolderRefusal{next.string(), FolderFault::unexaminable}};
            missing.push_back(part);
            passed_missing = true;
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            std::error_code error;
            const fs::path target = fs::read_symlink(next, error);
            if (error)
                return {{}, FolderRefusal{next.string(), FolderFault::unexaminable}};
            if (++links > kMostLinksFollowed)
                return {{}, FolderRefusal{next.string(), FolderFault::too_many_links}};
            Walked led = walk_down(target.is_absolute() ? fs::path("/") : current, target, links);
            if (led.refused) {
                if (led.refused->folder.empty())
                    led.refused->folder = next.string();
                return led;
            }
            // Where it leads must be there: someone may make it otherwise.
            if (!led.reached || led.passed_missing)
                return {{}, FolderRefusal{next.string(), FolderFault::dangling_link}};
            current = *led.reached;
            continue;
        }
        if (!S_ISDIR(st.st_mode) && st.st_uid == 0) {
            missing.push_back(part);
            passed_missing = true;
            continue;
        }
        if (auto fault = stat_fault(st))
            return {{}, FolderRefusal{next.string(), *fault}};
        // The process file system mounted elsewhere too.
        struct statfs mounted {};
        if (::statfs(next.c_str(), &mounted) != 0)
            return {{}, FolderRefusal{next.string(), FolderFault::unexaminable}};
        if (mounted.f_type == PROC_SUPER_MAGIC)
            return {{}, FolderRefusal{next.string(), FolderFault::in_proc}};
        if (auto refused = mount_fault(next, st, mounted))
            return {{}, std::move(*refused)};
        current = next;
    }
    if (!missing.empty())
        return {{}, {}, true};
    return {current, {}, passed_missing};
}

// The elements of a list of folders, split at any of `separators`.
std::vector<std::string> split_list(std::string_view text, std::string_view separators = ":") {
    std::vector<std::string> elements;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find_first_of(separators, start);
        elements.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos)
            return elements;
        start = end + 1;
    }
}

struct Recorder {
    std::mutex mutex;
    std::function<void(const std::string&)> record;
};

Recorder& recorder() {
    static Recorder recorder;
    return recorder;
}

// folder_refusal for a folder the rule judges, handed to the recorder first.
std::optional<FolderRefusal> judged_folder_refusal(const std::string& folder) {
    {
        Recorder& r = recorder();
        std::lock_guard lock(r.mutex);
        if (r.record)
            r.record(folder);
    }
    return folder_refusal(folder);
}

// The element and the folders glibc searches below it, as a refusal of `source`.
std::optional<SearchRefusal> searched_folder_refusal(std::string_view source,
                                                     const std::string& element,
                                                     const std::string& folder) {
    if (auto refused = judged_folder_refusal(folder)) {
        return SearchRefusal{std::string(source), element, refused->folder,
                             refused->fault,      {},      false,
                             refused->through};
    }
    const auto subfolders = searched_subfolders_below(folder);
    if (!subfolders) {
        return SearchRefusal{std::string(source), element,
                             (fs::path(folder) / "glibc-hwcaps").string(),
                             FolderFault::unexaminable};
    }
    // The line names a folder glibc surely searches when one is refused, before one it only may.
    std::optional<SearchRefusal> maybe;
    for (const Subfolder& below : *subfolders) {
        if (maybe && !below.surely)
            continue;
        const std::string searched = (fs::path(folder) / below.path).string();
        if (auto refused = judged_folder_refusal(searched)) {
            SearchRefusal refusal{std::string(source), element,  refused->folder,
                                  refused->fault,      searched, !below.surely,
                                  refused->through};
            if (below.surely)
                return refusal;
            maybe = std::move(refusal);
        }
    }
    return maybe;
}

// A list of folders read from the environment, as it stands: libltdl looks in each element itself
// (no subfolder), and opens what it finds by its path. An unset or empty variable holds nothing.
std::optional<SearchRefusal> environment_refusal(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    for (const std::string& element : split_list(value)) {
        if (auto refused = judged_folder_refusal(element)) {
            return SearchRefusal{variable, element, refused->folder, refused->fault,
                                 {},       false,   refused->through};
        }
    }
    return std::nullopt;
}

// glibc's default folders, as it writes them in its lists: never judged (see
// process_search_refusal), but only as written; an element that merely leads to one is judged.
bool default_folder(const std::string& folder) {
    const std::vector<std::string> defaults = system_library_folders();
    return std::find(defaults.begin(), defaults.end(), folder) != defaults.end();
}

constexpr std::string_view kDefaultFoldersSource = "the dynamic linker's default search path";

// Below a default folder, which is the system's, only what a name given to the dynamic linker below
// glibc-hwcaps leads to is judged: such a name may lead out of it ("../../../home/ana").
std::optional<SearchRefusal> given_names_refusal(std::string_view source,
                                                 const std::string& folder) {
    const auto given = given_subfolders();
    if (!given) {
        return SearchRefusal{std::string(source), folder,
                             (fs::path(folder) / "glibc-hwcaps").string(),
                             FolderFault::unexaminable};
    }
    for (const std::string& below : *given) {
        const std::string searched = (fs::path(folder) / below).string();
        if (auto refused = judged_folder_refusal(searched)) {
            return SearchRefusal{std::string(source), folder,   refused->folder,
                                 refused->fault,      searched, false,
                                 refused->through};
        }
    }
    return std::nullopt;
}

// The folders glibc keeps for the opens by name of the object behind `handle`, in its order, its
// placeholders expanded; none when they cannot be read.
std::optional<std::vector<std::string>> glibc_search_list(void* handle) {
    Dl_serinfo size{};
    if (::dlinfo(handle, RTLD_DI_SERINFOSIZE, &size) != 0 || size.dls_size < sizeof size)
        return std::nullopt;
    std::unique_ptr<std::byte[]> buffer(new std::byte[size.dls_size]);
    auto* info = reinterpret_cast<Dl_serinfo*>(buffer.get());
    *info = size;
    if (::dlinfo(handle, RTLD_DI_SERINFOSIZE, info) != 0 ||
        ::dlinfo(handle, RTLD_DI_SERINFO, info) != 0) {
        return std::nullopt;
    }
    std::vector<std::string> folders;
    for (unsigned i = 0; i < info->dls_cnt; ++i) {
        const char* folder = info->dls_serpath[i].dls_name;
        if (folder == nullptr)
            return std::nullopt;
        folders.emplace_back(folder);
    }
    return folders;
}

// A folder as glibc writes it in its lists: without the slashes it ends with.
std::string_view without_end_slashes(std::string_view folder) {
    while (folder.size() > 1 && folder.back() == '/')
        folder.remove_suffix(1);
    return folder;
}

// Which list a folder of the dynamic linker's own search list comes from. glibc splits
// LD_LIBRARY_PATH at ';' as well as at ':' (libltdl at ':' only).
std::string process_source(const std::string& folder) {
    const char* value = std::getenv("LD_LIBRARY_PATH");
    if (value != nullptr) {
        for (const std::string& element : split_list(value, ":;")) {
            if (without_end_slashes(element) == without_end_slashes(folder))
                return "LD_LIBRARY_PATH";
        }
    }
    return "the dynamic linker's search path (the program's DT_RPATH, or LD_LIBRARY_PATH as the "
           "program started)";
}

// A text as the line shows it: printable ASCII as it is, every other byte (controls, C1 controls
// and bidirectional overrides in UTF-8 among them), the quote and the backslash as \xNN; quoted
// when asked; cut past kMostShownOfAText characters, and then said to be.
std::string shown(std::string_view text, bool quoted = false) {
    std::string out;
    bool cut = false;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        char piece[5] = {c, '\0'};
        std::size_t size = 1;
        if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') {
            std::snprintf(piece, sizeof piece, "\\x%02x", byte);
            size = 4;
        }
        if (out.size() + size > kMostShownOfAText) {
            cut = true;
            break;
        }
        out.append(piece, size);
    }
    if (quoted)
        out = "\"" + out + "\"";
    if (cut)
        out += "... (cut from " + std::to_string(text.size()) + " bytes)";
    return out;
}

// Whether what follows $ORIGIN in an element names $ORIGIN itself: nothing, or only slashes and
// "." ("$ORIGIN/", "$ORIGIN/.", "$ORIGIN/./").
bool names_origin_itself(std::string_view rest) {
    while (!rest.empty()) {
        if (rest.front() != '/')
            return false;
        rest.remove_prefix(1);
        if (rest.starts_with('.') && (rest.size() == 1 || rest[1] == '/'))
            rest.remove_prefix(1);
    }
    return true;
}

std::string_view fault_text(FolderFault fault) {
    switch (fault) {
        case FolderFault::not_roots:
            return "is not root's";
        case FolderFault::group_writable:
            return "is writable by its group";
        case FolderFault::others_writable:
            return "is writable by others";
        case FolderFault::not_folder:
            return "is not a folder";
        case FolderFault::dangling_link:
            return "is a link that leads nowhere";
        case FolderFault::in_proc:
            return "reaches into /proc, where a folder is another from one moment to the next";
        case FolderFault::too_many_links:
            return "leads through more than 40 links (a loop of links, or a chain too long), "
                   "which the kernel refuses to follow";
        case FolderFault::server_not_roots:
            return "lies on a FUSE file system whose server is not root's, and the server says "
                   "who owns each folder there";
        case FolderFault::empty:
            return "is empty, so where it lies cannot be told";
        case FolderFault::relative:
            return "is relative, so where it lies cannot be told";
        case FolderFault::unexaminable:
        case FolderFault::image_deleted:
        case FolderFault::placeholder:
        case FolderFault::leaves_sealed_folder:
        case FolderFault::sealed_origin:
        case FolderFault::origin_kept:
        case FolderFault::unreadable_library:
        case FolderFault::dynamic_remapped:
        case FolderFault::repeated_entry:
        case FolderFault::name_not_plain:
        case FolderFault::too_many_libraries:
        case FolderFault::name_unbound:
        case FolderFault::another_sets_member:
        case FolderFault::dependency_unapproved:
        case FolderFault::dependency_missing:
        case FolderFault::soname_not_plain:
        case FolderFault::soname_repeated:
        case FolderFault::soname_of_system:
        case FolderFault::soname_loaded:
        case FolderFault::ring:
            break;
    }
    return "cannot be examined";
}

}  // namespace

std::optional<FolderRefusal> folder_refusal(const std::string& folder) {
    if (folder.empty())
        return FolderRefusal{folder, FolderFault::empty};
    if (folder.front() != '/')
        return FolderRefusal{folder, FolderFault::relative};
    if (in_proc(folder))
        return FolderRefusal{folder, FolderFault::in_proc};
    struct stat st {};
    if (::stat("/", &st) != 0)
        return FolderRefusal{"/", FolderFault::unexaminable};
    if (auto fault = stat_fault(st))
        return FolderRefusal{"/", *fault};
    int links = 0;
    Walked walked = walk_down("/", folder, links);
    if (walked.refused && walked.refused->folder.empty())
        walked.refused->folder = folder;
    return walked.refused;
}

void record_judged_folders(std::function<void(const std::string& folder)> record) {
    Recorder& r = recorder();
    std::lock_guard lock(r.mutex);
    r.record = std::move(record);
}

std::string describe_refusal(const SearchRefusal& refusal) {
    const std::string source = shown(refusal.source);
    const std::string element = shown(refusal.element, true);
    switch (refusal.fault) {
        case FolderFault::empty:
        case FolderFault::relative:
            // A layer of an overlay on the way is named with its overlay, below.
            if (!refusal.through.empty())
                break;
            if (refusal.fault == FolderFault::empty)
                return source + " holds an empty element, which stands for the working folder";
            return source + " holds " + element +
                   ", a relative folder, found from the working folder";
        case FolderFault::image_deleted:
            return source + " holds " + element + ": " + shown(refusal.folder) +
                   " lies on a loop device whose image file " + shown(refusal.through) +
                   " was deleted";
        case FolderFault::placeholder:
            return source + " holds " + element + ", with a placeholder other than $ORIGIN";
        case FolderFault::leaves_sealed_folder:
            return source + " holds " + element +
                   ", which leads out of the folder of its sealed copy (/proc/self/fd)";
        case FolderFault::sealed_origin:
            return source + " holds " + element +
                   ", the folder of its sealed copy (/proc/self/fd), where a name made of digits "
                   "opens whatever the process holds under that number";
        case FolderFault::origin_kept:
            return source + " holds " + element +
                   ", which for its sealed copy would be /proc/self/fd, and no copy of it without "
                   "its search path can be made (its dynamic section cannot be rewritten in "
                   "place): no setting changes that";
        case FolderFault::unreadable_library:
            return source + " cannot be read as a library of this machine";
        case FolderFault::dynamic_remapped:
            return source + " has another segment map other bytes over the pages of its dynamic " +
                   "section, so the dynamic linker would read there what the file does not " +
                   "show: no setting changes that";
        case FolderFault::repeated_entry:
            return source + " holds more than one " + shown(refusal.element) +
                   " entry, of which the dynamic linker reads one: no setting changes that";
        case FolderFault::name_not_plain:
            return source + " asks for " + element +
                   ", a name with a path or a placeholder, which the dynamic linker would look "
                   "for outside the runtime's approved libraries: no setting changes that";
        case FolderFault::too_many_libraries:
            return source + " asks for " + element + ", beyond " +
                   std::to_string(kMostLibrariesInALoad) + " libraries in one load";
        case FolderFault::name_unbound:
            return source + " asks for " + element +
                   ", a library of the runtime that does not carry that name as its SONAME";
        case FolderFault::another_sets_member:
            return source + " asks for " + element +
                   ", the name of a library another runtime loaded from its own folder";
        case FolderFault::dependency_unapproved:
            return source + " asks for " + element + ", which lies in " + shown(refusal.folder) +
                   " but has not been approved";
        case FolderFault::dependency_missing:
            return source + " asks for " + element +
                   ", which is neither an approved library of the runtime nor a library of the "
                   "system's folders carrying that name";
        case FolderFault::soname_not_plain:
            return source + " carries the SONAME " + element +
                   ", which is not a bare name: no setting changes that";
        case FolderFault::soname_repeated:
            return source + " carries the SONAME " + element +
                   ", which another library of the runtime carries too";
        case FolderFault::soname_of_system:
            return source + " carries the SONAME " + element +
                   ", the name of a library of the system's folders, whose later opens by the "
                   "program it would answer instead";
        case FolderFault::soname_loaded:
            return source + " carries the SONAME " + element +
                   ", the name of another library already loaded, which would answer it instead";
        case FolderFault::ring:
            return "the runtime's libraries need each other in a ring, so that none can load "
                   "first";
        case FolderFault::not_roots:
        case FolderFault::group_writable:
        case FolderFault::others_writable:
        case FolderFault::not_folder:
        case FolderFault::dangling_link:
        case FolderFault::unexaminable:
        case FolderFault::in_proc:
        case FolderFault::too_many_links:
        case FolderFault::server_not_roots:
            break;
    }
    // A layer named as the overlay shows it, which may be relative or empty: quoted then.
    const bool layer_as_given =
        refusal.fault == FolderFault::empty || refusal.fault == FolderFault::relative;
    if (refusal.folder.empty() && !layer_as_given)
        return source + " cannot be read";
    std::string text = source + " holds " + element;
    if (!refusal.searched.empty()) {
        text += refusal.searched_maybe ? ", below which the dynamic linker may search "
                                       : ", below which the dynamic linker searches ";
        text += shown(refusal.searched);
    }
    text += ": " + shown(refusal.folder, layer_as_given);
    if (!refusal.through.empty())
        text += ", " + shown(refusal.through) + ",";
    return text + " " + std::string(fault_text(refusal.fault));
}

void report_refusal(const std::string& set_folder, const SearchRefusal& refusal) {
    const std::string line = shown(program_invocation_short_name) + ": the libraries of " +
                             shown(set_folder) + " were not loaded: " + describe_refusal(refusal) +
                             "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

std::optional<SearchRefusal> search_paths_refusal(const std::vector<std::string>& texts,
                                                  const std::string& origin,
                                                  std::string_view source) {
    const bool sealed_origin = fs::path(origin) == fs::path(kFdPrefix).parent_path();
    for (const std::string& text : texts) {
        for (const std::string& element : split_list(text)) {
            std::string folder = element;
            bool sealed_folder = false;
            for (std::string_view placeholder : {"${ORIGIN}", "$ORIGIN"}) {
                if (!folder.starts_with(placeholder))
                    continue;
                const std::string rest = folder.substr(placeholder.size());
                if (!rest.empty() && rest.front() != '/')
                    return SearchRefusal{
                        std::string(source), element, {}, FolderFault::placeholder};
                // A sealed copy's own folder, /proc/self/fd, holds the process's descriptors by
                // number (sealed_origin_refusal judges it, "$ORIGIN/" and "$ORIGIN/." as well),
                // none of the subfolders glibc looks for; anything reached from there leads out of
                // it.
                if (sealed_origin && !names_origin_itself(rest)) {
                    return SearchRefusal{
                        std::string(source), element, {}, FolderFault::leaves_sealed_folder};
                }
                sealed_folder = sealed_origin;
                folder = origin + rest;
                break;
            }
            if (sealed_folder)
                continue;
            if (folder.find('$') != std::string::npos)
                return SearchRefusal{std::string(source), element, {}, FolderFault::placeholder};
            if (auto refused = searched_folder_refusal(source, element, folder))
                return refused;
        }
    }
    return std::nullopt;
}

std::optional<SearchRefusal> sealed_origin_refusal(const std::vector<std::string>& texts,
                                                   std::string_view source) {
    for (const std::string& text : texts) {
        for (const std::string& element : split_list(text)) {
            for (std::string_view placeholder : {"${ORIGIN}", "$ORIGIN"}) {
                if (element.starts_with(placeholder) &&
                    names_origin_itself(std::string_view(element).substr(placeholder.size()))) {
                    return SearchRefusal{
                        std::string(source), element, {}, FolderFault::sealed_origin};
                }
            }
        }
    }
    return std::nullopt;
}

std::optional<SearchRefusal> process_search_refusal() {
    // libltdl reads both variables again on every open and opens what it finds by its path.
    for (const char* variable : {"LD_LIBRARY_PATH", "LTDL_LIBRARY_PATH"}) {
        if (auto refused = environment_refusal(variable))
            return refused;
    }
    // What glibc searches for a library without search paths of its own (libc itself): the
    // program's DT_RPATH, LD_LIBRARY_PATH as read at start (or given to the dynamic linker), then
    // its default folders. Those, like its cache (/etc/ld.so.cache, written by ldconfig from
    // root's configuration), are what every program of the machine, root's included, loads its C
    // library through: they are the system's, not judged here. glibc's list names each folder
    // once; the subfolders it searches below each are judged with it.
    const SearchRefusal unreadable{
        "the dynamic linker's search path", {}, {}, FolderFault::unexaminable};
    void* libc = ::dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
    if (libc == nullptr)
        return unreadable;
    std::optional<SearchRefusal> refused;
    if (const auto folders = glibc_search_list(libc)) {
        for (const std::string& folder : *folders) {
            if (default_folder(folder)) {
                refused = given_names_refusal(kDefaultFoldersSource, folder);
                if (refused)
                    break;
                continue;
            }
            refused = searched_folder_refusal(process_source(folder), folder, folder);
            if (refused)
                break;
        }
    } else {
        refused = unreadable;
    }
    ::dlclose(libc);
    return refused;
}

std::optional<SearchRefusal> loaded_search_refusal(const std::string& name) {
    const std::string source = "the search path the dynamic linker keeps for " + name;
    const SearchRefusal unreadable{source, {}, {}, FolderFault::unexaminable};
    void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr)
        return unreadable;
    std::optional<SearchRefusal> refused;
    if (const auto folders = glibc_search_list(handle)) {
        for (const std::string& folder : *folders) {
            if (default_folder(folder)) {
                refused = given_names_refusal(source, folder);
                if (refused)
                    break;
                continue;
            }
            refused = searched_folder_refusal(source, folder, folder);
            if (refused)
                break;
        }
    } else {
        refused = unreadable;
    }
    ::dlclose(handle);
    return refused;
}

bool found_beyond_system_folders(std::string_view name) {
    const auto cached = cached_library_paths_of(name);
    if (!cached || !cached->empty())
        return true;
    void* libc = ::dlopen(LIBC_SO, RTLD_LAZY | RTLD_NOLOAD);
    if (libc == nullptr)
        return true;
    std::optional<std::vector<std::string>> folders = glibc_search_list(libc);
    ::dlclose(libc);
    if (!folders)
        return true;
    const char* variable = std::getenv("LD_LIBRARY_PATH");
    for (const std::string& element : split_list(variable != nullptr ? variable : "", ":;"))
        folders->push_back(element.empty() ? "." : element);
    const auto holds = [&](const fs::path& folder) {
        struct stat st {};
        return ::lstat((folder / name).c_str(), &st) == 0;
    };
    for (const std::string& folder : *folders) {
        if (default_folder(folder))
            continue;
        const auto below = searched_subfolders_below(folder);
        if (!below || holds(folder))
            return true;
        for (const Subfolder& subfolder : *below) {
            if (holds(fs::path(folder) / subfolder.path))
                return true;
        }
    }
    return false;
}

}  // namespace bv::platform::loader
