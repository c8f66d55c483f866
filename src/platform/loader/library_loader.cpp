#include "platform/loader/library_loader.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/loader/library_loader_parts.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"

#ifndef BV_LIBRARY_ARCHITECTURE
#define BV_LIBRARY_ARCHITECTURE ""
#endif

namespace bv::platform {
struct LoadedLibraryParts {
    static LoadedLibrary make(void* handle, std::uint64_t copy, std::string load_name) {
        LoadedLibrary library;
        library.handle_ = handle;
        library.copy_ = copy;
        library.load_name_ = std::move(load_name);
        return library;
    }
    static std::uint64_t copy(const LoadedLibrary& library) { return library.copy_; }
    static void set_gate(LoadedLibrarySet& set, std::uint64_t id) { set.gate_id_ = id; }
    static void add(LoadedLibrarySet& set, LoadedLibrary library, std::string_view member) {
        if (!member.empty())
            set.members_.emplace_back(std::string(member), set.libraries_.size());
        set.libraries_.push_back(std::move(library));
    }
};

namespace loader {

std::string fd_name(int fd) {
    return std::string(kFdPrefix) + std::to_string(fd);
}

bool plain_library_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/$") == std::string_view::npos;
}

Mapping::Mapping(int fd, std::size_t size) : size_(size) {
    if (size > 0) {
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        data_ = map == MAP_FAILED ? nullptr : map;
    }
}

Mapping::~Mapping() {
    if (data_ != nullptr)
        ::munmap(data_, size_);
}

std::optional<SealedName> sealed_name_of(int fd) {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return std::nullopt;
    return SealedName{fd, st.st_dev, st.st_ino};
}

void* open_loaded_copy(const SealedName& copy, int flags) {
    const auto still_the_copy = [&] {
        const auto now = sealed_name_of(copy.fd);
        return now && now->device == copy.device && now->inode == copy.inode;
    };
    if (!still_the_copy())
        return nullptr;
    void* handle = ::dlopen(fd_name(copy.fd).c_str(), flags | RTLD_NOLOAD);
    // Held from before the open until after it, the descriptor is the copy's file all along: no
    // other file had that name meanwhile.
    if (handle != nullptr && !still_the_copy()) {
        ::dlclose(handle);
        return nullptr;
    }
    return handle;
}

}  // namespace loader

namespace {

using namespace loader;

// Reads up to `cap` bytes from `fd`, into room for `expected` bytes at first; none on a read
// error.
std::expected<std::vector<std::uint8_t>, LibraryFault> read_capped(int fd, std::size_t cap,
                                                                   std::size_t expected) {
    std::vector<std::uint8_t> bytes;
    bytes.resize(std::min(cap, expected));
    std::size_t total = 0;
    while (total < cap) {
        if (total == bytes.size())
            bytes.resize(std::min(cap, bytes.size() * 2 + 1));
        ssize_t n = ::read(fd, bytes.data() + total, bytes.size() - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(LibraryFault::unreadable);
        if (n == 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    bytes.resize(total);
    return bytes;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

UniqueFd loader::sealed_file_of(std::span<const std::uint8_t> bytes) {
    UniqueFd sealed(::memfd_create("approved-library", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!sealed.valid() || !write_all(sealed.get(), bytes) ||
        ::fcntl(sealed.get(), F_ADD_SEALS,
                F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        return UniqueFd();
    }
    return sealed;
}

namespace {

// Loading, finding a resident copy and keeping it, and releasing, for every set: one thread at a
// time. Recursive: a load that fails releases what it loaded under it.
std::recursive_mutex& load_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// Every sealed copy this loader loaded that the dynamic linker may still keep, with the descriptor
// whose /proc/self/fd name the copy was loaded under: held, that name opens nothing but the copy's
// file, so no other object can take it. `users` counts the LoadedLibrary objects holding the copy;
// once none does and the copy has left memory, the descriptor is closed. A copy of a digest answers
// a later load of the same approved bytes while it stays in memory (a library the dynamic linker
// cannot unload, or one another set holds). All of it under load_mutex().
struct CopyEntry {
    std::uint64_t id = 0;
    std::string sha256_hex;  // empty: answers no later load
    UniqueFd sealed;
    SealedName name;
    std::size_t users = 0;
};

std::vector<CopyEntry>& copy_entries() {
    static std::vector<CopyEntry> entries;
    return entries;
}

// Forgets an entry; its descriptor is closed only while it is still the copy's file. Gives the
// entry after it.
std::vector<CopyEntry>::iterator forget_copy(std::vector<CopyEntry>::iterator entry) {
    close_gate_door(entry->id);
    const auto now = sealed_name_of(entry->sealed.get());
    if (!now || now->device != entry->name.device || now->inode != entry->name.inode)
        (void)entry->sealed.release();  // no longer ours to close
    return copy_entries().erase(entry);
}

// Whether the copy is still in memory (and its descriptor still its file).
bool copy_in_memory(const CopyEntry& entry) {
    void* handle = open_loaded_copy(entry.name, RTLD_LAZY);
    if (handle == nullptr)
        return false;
    ::dlclose(handle);
    return true;
}

// A copy just loaded from `sealed`, as a library holding its entry.
LoadedLibrary keep_copy(void* handle, UniqueFd sealed, const SealedName& name,
                        std::string sha256_hex) {
    static std::uint64_t next_id = 0;
    std::string load_name = fd_name(name.fd);
    copy_entries().push_back(
        CopyEntry{++next_id, std::move(sha256_hex), std::move(sealed), name, 1});
    return LoadedLibraryParts::make(handle, next_id, std::move(load_name));
}

// The copy of those approved bytes still in memory, as a library holding it; none when there is
// none (an entry whose copy has left memory, or whose descriptor is no longer its file, is
// forgotten, or keeps only the hold of its users).
std::optional<LoadedLibrary> resident_copy(std::string_view sha256_hex) {
    auto& entries = copy_entries();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->sha256_hex.empty() || it->sha256_hex != sha256_hex)
            continue;
        if (void* handle = open_loaded_copy(it->name, RTLD_NOW | RTLD_LOCAL)) {
            ++it->users;
            return LoadedLibraryParts::make(handle, it->id, fd_name(it->name.fd));
        }
        if (it->users == 0)
            forget_copy(it);
        else
            it->sha256_hex.clear();
        return std::nullopt;
    }
    return std::nullopt;
}

// The name of a kept copy; none for no copy.
std::optional<SealedName> kept_copy_name(std::uint64_t id) {
    for (const CopyEntry& entry : copy_entries()) {
        if (id != 0 && entry.id == id)
            return entry.name;
    }
    return std::nullopt;
}

// A library lets go of its copy: every entry no one holds is forgotten once its copy has left
// memory.
void let_go_of_copy(std::uint64_t id) {
    auto& entries = copy_entries();
    for (CopyEntry& entry : entries) {
        if (entry.id == id && entry.users > 0)
            --entry.users;
    }
    for (auto it = entries.begin(); it != entries.end();)
        it = it->users == 0 && !copy_in_memory(*it) ? forget_copy(it) : it + 1;
}

// The descriptor itself when no loaded object holds its /proc/self/fd name, else a duplicate
// above every number such a name holds.
std::expected<UniqueFd, LibraryFault> under_unused_name(UniqueFd fd,
                                                        const std::vector<LoadedObject>& objects) {
    const std::string own = fd_name(fd.get());
    int highest = -1;
    bool taken = false;
    for (const auto& object : objects) {
        std::string_view name = object.name;
        if (!name.starts_with(kFdPrefix))
            continue;
        taken = taken || name == own;
        name.remove_prefix(kFdPrefix.size());
        int number = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
        if (error == std::errc() && end == name.data() + name.size())
            highest = std::max(highest, number);
    }
    if (!taken)
        return fd;
    UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, highest + 1));
    if (!moved.valid())
        return std::unexpected(LibraryFault::load_failed);
    return moved;
}

}  // namespace

LoadedLibrary::LoadedLibrary(LoadedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      copy_(std::exchange(other.copy_, 0)),
      load_name_(std::move(other.load_name_)) {}

LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, nullptr);
        copy_ = std::exchange(other.copy_, 0);
        load_name_ = std::move(other.load_name_);
    }
    return *this;
}

void LoadedLibrary::release() noexcept {
    if (handle_ == nullptr && copy_ == 0)
        return;
    std::lock_guard lock(load_mutex());
    if (handle_ != nullptr)
        ::dlclose(std::exchange(handle_, nullptr));
    if (copy_ != 0)
        let_go_of_copy(std::exchange(copy_, 0));
}

LoadedLibrarySet::LoadedLibrarySet(LoadedLibrarySet&& other) noexcept
    : gate_id_(std::exchange(other.gate_id_, 0)),
      libraries_(std::move(other.libraries_)),
      members_(std::move(other.members_)) {
    other.libraries_.clear();
    other.members_.clear();
}

LoadedLibrarySet& LoadedLibrarySet::operator=(LoadedLibrarySet&& other) noexcept {
    if (this != &other) {
        release();
        gate_id_ = std::exchange(other.gate_id_, 0);
        libraries_ = std::move(other.libraries_);
        members_ = std::move(other.members_);
        other.libraries_.clear();
        other.members_.clear();
    }
    return *this;
}

const LoadedLibrary* LoadedLibrarySet::member(std::string_view file_name) const {
    for (const auto& [name, place] : members_) {
        if (name == file_name)
            return &libraries_[place];
    }
    return nullptr;
}

void LoadedLibrarySet::release() noexcept {
    const std::uint64_t id = std::exchange(gate_id_, 0);
    while (!libraries_.empty())
        libraries_.pop_back();
    if (id != 0)
        close_gate_entry(id);
    members_.clear();
}

std::string canonical_path(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

std::vector<std::string> system_library_folders() {
    const std::string architecture = BV_LIBRARY_ARCHITECTURE;
    std::vector<std::string> folders;
    if (!architecture.empty()) {
        folders.push_back("/lib/" + architecture);
        folders.push_back("/usr/lib/" + architecture);
    }
    folders.push_back("/lib");
    folders.push_back("/usr/lib");
    return folders;
}

std::expected<SealedCopy, LibraryFault> copy_checked_file(const std::string& path,
                                                          const struct stat& seen,
                                                          std::size_t limit) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid())
        return std::unexpected(LibraryFault::changed);
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0)
        return std::unexpected(LibraryFault::unreadable);
    if (!S_ISREG(opened.st_mode) || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
        return std::unexpected(LibraryFault::changed);
    if (opened.st_size < 0 || static_cast<std::uintmax_t>(opened.st_size) > limit)
        return std::unexpected(LibraryFault::not_trusted);

    // One byte beyond the limit is read so that a file that grew after fstat is seen to be too
    // large rather than cut to size.
    auto bytes = read_capped(file.get(), limit + 1, static_cast<std::size_t>(opened.st_size) + 1);
    if (!bytes)
        return std::unexpected(bytes.error());
    if (bytes->size() > limit)
        return std::unexpected(LibraryFault::not_trusted);
    file.close();

    UniqueFd sealed = sealed_file_of(*bytes);
    if (!sealed.valid())
        return std::unexpected(LibraryFault::unreadable);
    const std::size_t size = bytes->size();
    bytes->clear();
    bytes->shrink_to_fit();
    // The digest of the sealed bytes, read back through a private read-only mapping.
    const Mapping mapping(sealed.get(), size);
    if (!mapping.valid())
        return std::unexpected(LibraryFault::unreadable);
    std::string digest = hex_lower(sha256(mapping.bytes()));
    return SealedCopy{std::move(sealed), size, std::move(digest)};
}

namespace {

// Loads a sealed copy and keeps it (see load_sealed_copy), known afterwards by its digest.
std::expected<LoadedLibrary, LibraryFault> load_and_keep(UniqueFd sealed, std::string sha256_hex) {
    std::lock_guard lock(load_mutex());
    auto named = under_unused_name(std::move(sealed), loaded_objects());
    if (!named)
        return std::unexpected(named.error());
    const auto name = sealed_name_of(named->get());
    if (!name)
        return std::unexpected(LibraryFault::load_failed);
    const std::string load_name = fd_name(name->fd);
    // glibc answers a dlopen with an object already loaded under the same name; that object
    // would not be the bytes just verified.
    if (void* stale = ::dlopen(load_name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
        ::dlclose(stale);
        return std::unexpected(LibraryFault::load_failed);
    }
    void* handle = ::dlopen(load_name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return std::unexpected(LibraryFault::load_failed);
    return keep_copy(handle, std::move(*named), *name, std::move(sha256_hex));
}

}  // namespace

std::expected<LoadedLibrary, LibraryFault> load_sealed_copy(UniqueFd sealed) {
    return load_and_keep(std::move(sealed), {});
}

namespace {

// A refusal of a place the members' search would reach, reported with its line: nothing else
// tells the user which variable or folder to change, or that none would help.
std::unexpected<LibraryFault> refuse_search(const std::string& folder,
                                            const SearchRefusal& refusal) {
    report_refusal(folder, refusal);
    return std::unexpected(LibraryFault::search_path_unsafe);
}

// The copies of the members still in memory, used again. A member's SONAME must answer with that
// member: a copy of the same bytes still in memory, or the copy about to load, never anything
// else; and it must not name a library of the system's folders, whose later opens by the program
// it would answer instead.
std::expected<std::vector<std::optional<LoadedLibrary>>, LibraryFault> resident_copies(
    const std::string& folder, std::span<const ApprovedFile> files, const ReadSet& read,
    const std::vector<LoadedObject>& objects, const LoadRules& rules) {
    std::vector<std::optional<LoadedLibrary>> resident(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        resident[i] = resident_copy(read.copies[i].sha256_hex);
        const auto& soname = read.members[i].soname;
        if (!soname)
            continue;
        if (held_by_system_folders(*soname, rules.system_folders)) {
            return refuse_with(folder, LibraryFault::name_taken, files[i].file_name, *soname,
                               FolderFault::soname_of_system);
        }
        for (const auto& object : objects) {
            if (object.soname == soname &&
                (!resident[i] || object.name != resident[i]->load_name())) {
                return refuse_with(folder, LibraryFault::dependency_refused, files[i].file_name,
                                   *soname, FolderFault::soname_loaded);
            }
        }
    }
    return resident;
}

// The members and the system libraries they need, in the order they load.
struct LoadPlan {
    std::vector<Node> nodes;
    std::vector<std::size_t> order;
    // Members that nothing needs may wait for the one they call back into (SetLoading).
    std::vector<bool> needed_by_others;
};

std::expected<LoadPlan, LibraryFault> plan_loads(const std::string& folder, ReadSet& read,
                                                 const std::vector<LoadedObject>& objects,
                                                 const LoadRules& rules) {
    SearchRefusal refusal;
    auto planned = plan_dependencies(folder, std::move(read.nodes), read.by_soname, read.members,
                                     objects, rules, &refusal);
    if (!planned && planned.error() == LibraryFault::search_path_unsafe)
        return refuse_search(folder, refusal);
    if (!planned) {
        report_refusal(folder, refusal);
        return std::unexpected(planned.error());
    }
    auto order = load_order(*planned);
    if (!order)
        return refuse_with(folder, LibraryFault::dependency_refused, {}, {}, FolderFault::ring);
    std::vector<bool> needed_by_others(planned->size(), false);
    for (const Node& node : *planned) {
        for (std::size_t after : node.after)
            needed_by_others[after] = true;
    }
    return LoadPlan{std::move(*planned), std::move(*order), std::move(needed_by_others)};
}

// Loads a planned set into `set`, whose entry at the gate is open: every library added there
// as it loads, so that the members' opens by name made while the set is still loading are
// answered by the members already loaded.
class SetLoading {
  public:
    SetLoading(std::span<const ApprovedFile> files, ReadSet& read, LoadedLibrarySet& set,
               std::uint64_t gate)
        : files_(files), read_(read), set_(set), gate_(gate), loaded_copies_(files.size()) {}

    // Every library in the plan's order. A member nothing needs that cannot load alone waits.
    std::expected<void, LibraryFault> load_in_order(
        const LoadPlan& plan, std::vector<std::optional<LoadedLibrary>>& resident) {
        for (std::size_t index : plan.order) {
            const Node& node = plan.nodes[index];
            if (!node.member) {
                void* handle = ::dlopen(node.system_path.c_str(), RTLD_NOW | RTLD_LOCAL);
                if (handle == nullptr)
                    return std::unexpected(LibraryFault::load_failed);
                gate_add_library(gate_, handle);
                LoadedLibraryParts::add(set_, LoadedLibraryParts::make(handle, 0, node.system_path),
                                        {});
                continue;
            }
            const std::size_t i = *node.member;
            if (resident[i]) {
                if (!add_member(i, std::move(*resident[i])))
                    return std::unexpected(LibraryFault::load_failed);
                continue;
            }
            // A member nothing needs keeps its copy for a second try when it cannot load alone.
            SealedCopy& copy = read_.copies[i];
            const bool needed = plan.needed_by_others[index];
            UniqueFd attempt(needed ? copy.fd.release()
                                    : ::fcntl(copy.fd.get(), F_DUPFD_CLOEXEC, 0));
            auto library = load_and_keep(std::move(attempt), copy.sha256_hex);
            if (!library && !needed) {
                waiting_.push_back(i);
                continue;
            }
            if (!library)
                return std::unexpected(library.error());
            if (!add_member(i, std::move(*library)))
                return std::unexpected(LibraryFault::load_failed);
        }
        return {};
    }

    // The members that waited. A reader family's library may call into the main library without
    // needing it, as it can when a program links the main library: the main library joins the
    // global scope, for as long as this set holds it, and the waiting members load again.
    std::expected<void, LibraryFault> load_waiting() {
        if (waiting_.empty())
            return {};
        bool promoted = false;
        for (std::size_t i = 0; i < files_.size(); ++i) {
            if (!files_[i].called_back || !loaded_copies_[i])
                continue;
            void* global = open_loaded_copy(*loaded_copies_[i], RTLD_NOW | RTLD_GLOBAL);
            if (global == nullptr)
                return std::unexpected(LibraryFault::load_failed);
            LoadedLibraryParts::add(
                set_, LoadedLibraryParts::make(global, 0, fd_name(loaded_copies_[i]->fd)), {});
            promoted = true;
        }
        if (!promoted)
            return std::unexpected(LibraryFault::load_failed);
        for (std::size_t i : waiting_) {
            auto library = load_and_keep(std::move(read_.copies[i].fd), read_.copies[i].sha256_hex);
            if (!library)
                return std::unexpected(library.error());
            if (!add_member(i, std::move(*library)))
                return std::unexpected(LibraryFault::load_failed);
        }
        return {};
    }

  private:
    // A member has loaded: its opens of dlopen go to the gate, which answers by name with it.
    bool add_member(std::size_t i, LoadedLibrary library) {
        if (!route_opens_to_gate(library, LoadedLibraryParts::copy(library), read_.dlopen_slots[i]))
            return false;
        const auto name = kept_copy_name(LoadedLibraryParts::copy(library));
        if (!name)
            return false;
        loaded_copies_[i] = name;
        gate_add_library(gate_, library.handle(), std::pair{i, *name});
        LoadedLibraryParts::add(set_, std::move(library), files_[i].file_name);
        return true;
    }

    std::span<const ApprovedFile> files_;
    ReadSet& read_;
    LoadedLibrarySet& set_;
    std::uint64_t gate_;
    std::vector<std::optional<SealedName>> loaded_copies_;
    std::vector<std::size_t> waiting_;
};

}  // namespace

std::expected<LoadedLibrarySet, LibraryFault> load_approved_set(const std::string& folder,
                                                                std::span<const ApprovedFile> files,
                                                                const LoadRules& rules) {
    auto read = read_members(folder, files, rules);
    if (!read)
        return std::unexpected(read.error());
    if (auto refused = search_refusal(files, *read))
        return refuse_search(folder, *refused);

    // From what the dynamic linker holds now to the last member loaded, no other set loads or
    // releases anything.
    std::unique_lock lock(load_mutex());
    const std::vector<LoadedObject> objects = loaded_objects();
    auto resident = resident_copies(folder, files, *read, objects, rules);
    if (!resident)
        return std::unexpected(resident.error());
    const auto plan = plan_loads(folder, *read, objects, rules);
    if (!plan)
        return std::unexpected(plan.error());

    // The set's entry at the gate comes first.
    LoadedLibrarySet set;
    const std::uint64_t gate = open_gate_entry(canonical_path(folder), rules, read->members);
    LoadedLibraryParts::set_gate(set, gate);
    SetLoading loading(files, *read, set, gate);
    if (auto loaded = loading.load_in_order(*plan, *resident); !loaded)
        return std::unexpected(loaded.error());
    if (auto loaded = loading.load_waiting(); !loaded)
        return std::unexpected(loaded.error());
    return set;
}

void* find_own_symbol(const LoadedLibrary& library, const char* name) {
    if (library.handle() == nullptr)
        return nullptr;
    void* address = ::dlsym(library.handle(), name);
    if (address == nullptr)
        return nullptr;
    link_map* own = nullptr;
    if (::dlinfo(library.handle(), RTLD_DI_LINKMAP, &own) != 0 || own == nullptr)
        return nullptr;
    Dl_info info{};
    link_map* holder = nullptr;
    if (::dladdr1(address, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0)
        return nullptr;
    return holder == own ? address : nullptr;
}

}  // namespace bv::platform
