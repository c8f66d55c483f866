#include "platform/library_loader.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/elf_dependencies.hpp"
#include "util/base64.hpp"
#include "util/digest.hpp"

#ifndef BV_LIBRARY_ARCHITECTURE
#define BV_LIBRARY_ARCHITECTURE ""
#endif

namespace bv::platform {

struct LoadedLibraryParts {
    static LoadedLibrary make(void* handle, UniqueFd sealed, std::string load_name) {
        LoadedLibrary library;
        library.handle_ = handle;
        library.sealed_ = std::move(sealed);
        library.load_name_ = std::move(load_name);
        return library;
    }
    static void add(LoadedLibrarySet& set, LoadedLibrary library, std::string_view member) {
        if (!member.empty())
            set.members_.emplace_back(std::string(member), set.libraries_.size());
        set.libraries_.push_back(std::move(library));
    }
};

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFdPrefix = "/proc/self/fd/";
// A system library is read for its dependencies only; it is never copied.
constexpr std::size_t kSystemLibraryReadLimit = 512u << 20;
// More libraries than any runtime needs: a walk that grows past it is refused.
constexpr std::size_t kMostLibrariesInALoad = 256;

std::string fd_name(int fd) {
    return std::string(kFdPrefix) + std::to_string(fd);
}

// Reads up to `cap` bytes from `fd`; none on a read error.
std::expected<std::vector<std::uint8_t>, LibraryFault> read_capped(int fd, std::size_t cap) {
    std::vector<std::uint8_t> bytes;
    bytes.resize(cap);
    std::size_t total = 0;
    while (total < cap) {
        ssize_t n = ::read(fd, bytes.data() + total, cap - total);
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

// A private read-only view of a file's first `size` bytes.
class Mapping {
  public:
    Mapping(int fd, std::size_t size) : size_(size) {
        if (size > 0) {
            void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            data_ = map == MAP_FAILED ? nullptr : map;
        }
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (data_ != nullptr)
            ::munmap(data_, size_);
    }
    bool valid() const { return size_ == 0 || data_ != nullptr; }
    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(data_), data_ != nullptr ? size_ : 0};
    }

  private:
    void* data_ = nullptr;
    std::size_t size_;
};

bool is_lower_hex_digest(std::string_view text) {
    if (text.size() != 64)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// A name the dynamic linker looks up as it stands: no path (it would be opened as one) and no
// placeholder ($ORIGIN, $LIB, $PLATFORM are expanded first).
bool plain_library_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/$") == std::string_view::npos;
}

// One object the dynamic linker has loaded: its name and its SONAME.
struct LoadedObject {
    std::string name;
    std::optional<std::string> soname;
};

// The SONAME in a loaded object's dynamic section.
std::optional<std::string> soname_in_memory(const dl_phdr_info& info) {
    const ElfW(Phdr)* dynamic = nullptr;
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        if (info.dlpi_phdr[i].p_type == PT_DYNAMIC)
            dynamic = &info.dlpi_phdr[i];
    }
    if (dynamic == nullptr)
        return std::nullopt;
    const auto inside = [&](ElfW(Addr) address) {
        for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
            const ElfW(Phdr)& segment = info.dlpi_phdr[i];
            const ElfW(Addr) start = info.dlpi_addr + segment.p_vaddr;
            if (segment.p_type == PT_LOAD && address >= start && address - start < segment.p_memsz)
                return true;
        }
        return false;
    };
    std::optional<ElfW(Addr)> strtab;
    std::optional<ElfW(Xword)> soname;
    for (const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + dynamic->p_vaddr);
         entry->d_tag != DT_NULL; ++entry) {
        if (entry->d_tag == DT_STRTAB)
            strtab = entry->d_un.d_ptr;
        else if (entry->d_tag == DT_SONAME)
            soname = entry->d_un.d_val;
    }
    if (!strtab || !soname)
        return std::nullopt;
    // The dynamic linker turns DT_STRTAB into an address when it relocates an object, except in a
    // read-only dynamic section (the vDSO's), where it stays relative to the object.
    const ElfW(Addr) table = inside(*strtab) ? *strtab : info.dlpi_addr + *strtab;
    if (!inside(table) || !inside(table + *soname))
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(table + *soname));
}

std::vector<LoadedObject> loaded_objects() {
    std::vector<LoadedObject> objects;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            try {
                static_cast<std::vector<LoadedObject>*>(data)->push_back(
                    {info->dlpi_name != nullptr ? info->dlpi_name : "", soname_in_memory(*info)});
            } catch (...) {
                return 1;
            }
            return 0;
        },
        &objects);
    return objects;
}

// Whether a request for `name` is answered by an object already loaded: one of that SONAME. (The
// dynamic linker also answers with an object once asked for by that very name. Missing those
// errs on the safe side: such a library is then looked for in the system's folders, where its
// path answers with the same object, and refused when it is not there.)
bool loaded_as(std::string_view name, const std::vector<LoadedObject>& objects) {
    return std::any_of(objects.begin(), objects.end(),
                       [&](const LoadedObject& object) { return object.soname == name; });
}

bool loaded_under(std::string_view load_name, const std::vector<LoadedObject>& objects) {
    return std::any_of(objects.begin(), objects.end(),
                       [&](const LoadedObject& object) { return object.name == load_name; });
}

// The copies this loader loaded, by the digest of their bytes. A copy the dynamic linker kept in
// memory after its release is found here by the next load of the same bytes.
struct ResidentCopy {
    std::string sha256_hex;
    std::string load_name;
};

std::mutex& resident_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<ResidentCopy>& resident_copies() {
    static std::vector<ResidentCopy> copies;
    return copies;
}

std::optional<std::string> resident_copy(std::string_view sha256_hex,
                                         const std::vector<LoadedObject>& objects) {
    std::lock_guard lock(resident_mutex());
    auto& copies = resident_copies();
    const auto it = std::find_if(copies.begin(), copies.end(), [&](const ResidentCopy& copy) {
        return copy.sha256_hex == sha256_hex;
    });
    if (it == copies.end())
        return std::nullopt;
    if (loaded_under(it->load_name, objects))
        return it->load_name;
    copies.erase(it);
    return std::nullopt;
}

void remember_copy(std::string sha256_hex, std::string load_name) {
    std::lock_guard lock(resident_mutex());
    auto& copies = resident_copies();
    std::erase_if(copies, [&](const ResidentCopy& copy) {
        return copy.sha256_hex == sha256_hex || copy.load_name == load_name;
    });
    copies.push_back({std::move(sha256_hex), std::move(load_name)});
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

// The checks of one member in its folder, up to its verified sealed copy.
std::expected<SealedCopy, LibraryFault> verified_copy(const std::string& folder,
                                                      const ApprovedFile& file, std::size_t limit) {
    const std::string path = (fs::path(folder) / fs::path(file.file_name)).string();
    struct stat seen {};
    if (::lstat(path.c_str(), &seen) != 0)
        return std::unexpected(LibraryFault::missing);
    if (!S_ISREG(seen.st_mode) || seen.st_size < 0 ||
        static_cast<std::uintmax_t>(seen.st_size) > limit) {
        return std::unexpected(LibraryFault::not_trusted);
    }
    const std::string canonical_file = canonical_path(path);
    if (canonical_file.empty())
        return std::unexpected(LibraryFault::not_trusted);
    const std::string canonical_folder = canonical_path(folder);
    if (canonical_folder.empty())
        return std::unexpected(LibraryFault::folder_unverified);
    const fs::path file_path(canonical_file);
    if (!file_path.has_parent_path() || file_path.parent_path() != fs::path(canonical_folder))
        return std::unexpected(LibraryFault::outside_folder);

    auto copy = copy_checked_file(canonical_file, seen, limit);
    if (!copy)
        return std::unexpected(copy.error());
    if (!is_lower_hex_digest(file.sha256_hex) || copy->sha256_hex != file.sha256_hex)
        return std::unexpected(LibraryFault::not_approved);
    return copy;
}

// A library of the system's folders by that name: its canonical path, which must itself lie
// directly in one of those folders.
std::optional<std::string> find_system_library(std::string_view name,
                                               const std::vector<std::string>& folders) {
    std::vector<fs::path> canonical_folders;
    for (const auto& folder : folders) {
        if (std::string canonical = canonical_path(folder); !canonical.empty())
            canonical_folders.emplace_back(std::move(canonical));
    }
    for (const auto& folder : folders) {
        const std::string found = canonical_path((fs::path(folder) / name).string());
        struct stat st {};
        if (found.empty() || ::stat(found.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const fs::path parent = fs::path(found).parent_path();
        if (std::find(canonical_folders.begin(), canonical_folders.end(), parent) !=
            canonical_folders.end()) {
            return found;
        }
    }
    return std::nullopt;
}

std::optional<ElfDependencies> system_library_dependencies(const std::string& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file.valid() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<std::uintmax_t>(st.st_size) > kSystemLibraryReadLimit) {
        return std::nullopt;
    }
    const Mapping mapping(file.get(), static_cast<std::size_t>(st.st_size));
    if (!mapping.valid())
        return std::nullopt;
    return read_elf_dependencies(mapping.bytes());
}

// One library to load: a member of the set or a library of the system's folders.
struct Node {
    std::optional<std::size_t> member;  // the member's place in the set
    std::string system_path;            // a system library's canonical path
    std::vector<std::string> needed;
    std::vector<std::size_t> after;  // the nodes that must be loaded first
};

// Every node with the nodes it must follow, or the fault that refuses a dependency.
std::expected<std::vector<Node>, LibraryFault> plan_dependencies(
    const std::string& folder, std::vector<Node> nodes,
    const std::map<std::string, std::size_t, std::less<>>& by_soname,
    const std::vector<LoadedObject>& objects, const LoadRules& rules) {
    std::map<std::string, std::size_t> system_nodes;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const std::vector<std::string> needed = nodes[i].needed;
        for (const std::string& name : needed) {
            if (!plain_library_name(name))
                return std::unexpected(LibraryFault::dependency_refused);
            if (const auto member = by_soname.find(name); member != by_soname.end()) {
                nodes[i].after.push_back(member->second);
                continue;
            }
            if (loaded_as(name, objects))
                continue;
            if (auto path = find_system_library(name, rules.system_folders)) {
                auto [place, added] = system_nodes.try_emplace(*path, nodes.size());
                if (added) {
                    if (nodes.size() >= kMostLibrariesInALoad)
                        return std::unexpected(LibraryFault::dependency_refused);
                    auto dependencies = system_library_dependencies(*path);
                    if (!dependencies)
                        return std::unexpected(LibraryFault::dependency_refused);
                    nodes.push_back(Node{std::nullopt, *path, std::move(dependencies->needed), {}});
                }
                nodes[i].after.push_back(place->second);
                continue;
            }
            struct stat st {};
            if (::lstat((fs::path(folder) / name).c_str(), &st) == 0)
                return std::unexpected(LibraryFault::dependency_unapproved);
            return std::unexpected(LibraryFault::dependency_refused);
        }
    }
    return nodes;
}

// The nodes in an order where each follows what it needs, the earliest ready node first; none for
// a ring.
std::optional<std::vector<std::size_t>> load_order(const std::vector<Node>& nodes) {
    std::vector<std::size_t> order;
    std::vector<bool> placed(nodes.size(), false);
    while (order.size() < nodes.size()) {
        bool progress = false;
        for (std::size_t i = 0; i < nodes.size() && !progress; ++i) {
            if (placed[i])
                continue;
            const auto& after = nodes[i].after;
            if (std::all_of(after.begin(), after.end(), [&](std::size_t j) { return placed[j]; })) {
                placed[i] = true;
                order.push_back(i);
                progress = true;
            }
        }
        if (!progress)
            return std::nullopt;
    }
    return order;
}

}  // namespace

LoadedLibrary::LoadedLibrary(LoadedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      sealed_(std::move(other.sealed_)),
      load_name_(std::move(other.load_name_)) {}

LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, nullptr);
        sealed_ = std::move(other.sealed_);
        load_name_ = std::move(other.load_name_);
    }
    return *this;
}

void LoadedLibrary::release() noexcept {
    if (handle_ != nullptr)
        ::dlclose(std::exchange(handle_, nullptr));
    sealed_.close();
}

LoadedLibrarySet::LoadedLibrarySet(LoadedLibrarySet&& other) noexcept
    : libraries_(std::move(other.libraries_)), members_(std::move(other.members_)) {
    other.libraries_.clear();
    other.members_.clear();
}

LoadedLibrarySet& LoadedLibrarySet::operator=(LoadedLibrarySet&& other) noexcept {
    if (this != &other) {
        release();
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
    while (!libraries_.empty())
        libraries_.pop_back();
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
    auto bytes = read_capped(file.get(), limit + 1);
    if (!bytes)
        return std::unexpected(bytes.error());
    if (bytes->size() > limit)
        return std::unexpected(LibraryFault::not_trusted);
    file.close();

    UniqueFd sealed(::memfd_create("approved-library", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!sealed.valid() || !write_all(sealed.get(), *bytes) ||
        ::fcntl(sealed.get(), F_ADD_SEALS,
                F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        return std::unexpected(LibraryFault::unreadable);
    }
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

std::expected<LoadedLibrary, LibraryFault> load_sealed_copy(UniqueFd sealed) {
    auto named = under_unused_name(std::move(sealed), loaded_objects());
    if (!named)
        return std::unexpected(named.error());
    std::string name = fd_name(named->get());
    // glibc answers a dlopen with an object already loaded under the same name; that object
    // would not be the bytes just verified.
    if (void* stale = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
        ::dlclose(stale);
        return std::unexpected(LibraryFault::load_failed);
    }
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return std::unexpected(LibraryFault::load_failed);
    return LoadedLibraryParts::make(handle, std::move(*named), std::move(name));
}

std::expected<LoadedLibrarySet, LibraryFault> load_approved_set(const std::string& folder,
                                                                std::span<const ApprovedFile> files,
                                                                const LoadRules& rules) {
    // Every member is checked, copied and read before anything loads.
    std::vector<SealedCopy> copies;
    std::vector<Node> nodes;
    std::map<std::string, std::size_t, std::less<>> by_soname;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const ApprovedFile& file = files[i];
        for (std::size_t j = 0; j < i; ++j) {
            if (files[j].file_name == file.file_name)
                return std::unexpected(LibraryFault::dependency_refused);
        }
        auto copy = verified_copy(folder, file, rules.limit);
        if (!copy)
            return std::unexpected(copy.error());
        const Mapping mapping(copy->fd.get(), copy->size);
        auto dependencies = mapping.valid() ? read_elf_dependencies(mapping.bytes()) : std::nullopt;
        if (!dependencies)
            return std::unexpected(LibraryFault::load_failed);
        const auto& soname = dependencies->soname;
        if (file.carries_its_name && soname != file.file_name)
            return std::unexpected(LibraryFault::dependency_refused);
        if (soname && (!plain_library_name(*soname) || !by_soname.emplace(*soname, i).second))
            return std::unexpected(LibraryFault::dependency_refused);
        nodes.push_back(Node{i, {}, std::move(dependencies->needed), {}});
        copies.push_back(std::move(*copy));
    }

    // A member's SONAME must answer with that member: a copy of the same bytes that an earlier
    // load left in memory (used again), or the copy about to load, never anything else.
    const std::vector<LoadedObject> objects = loaded_objects();
    std::vector<std::optional<std::string>> resident(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        resident[i] = resident_copy(copies[i].sha256_hex, objects);
        for (const auto& [soname, member] : by_soname) {
            if (member != i)
                continue;
            for (const auto& object : objects) {
                if (object.soname == soname && object.name != resident[i])
                    return std::unexpected(LibraryFault::dependency_refused);
            }
        }
    }

    auto planned = plan_dependencies(folder, std::move(nodes), by_soname, objects, rules);
    if (!planned)
        return std::unexpected(planned.error());
    const auto order = load_order(*planned);
    if (!order)
        return std::unexpected(LibraryFault::dependency_refused);

    LoadedLibrarySet set;
    for (std::size_t index : *order) {
        const Node& node = (*planned)[index];
        if (!node.member) {
            void* handle = ::dlopen(node.system_path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr)
                return std::unexpected(LibraryFault::load_failed);
            LoadedLibraryParts::add(
                set, LoadedLibraryParts::make(handle, UniqueFd(), node.system_path), {});
            continue;
        }
        const std::size_t i = *node.member;
        if (resident[i]) {
            if (void* handle =
                    ::dlopen(resident[i]->c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
                LoadedLibraryParts::add(set,
                                        LoadedLibraryParts::make(handle, UniqueFd(), *resident[i]),
                                        files[i].file_name);
                continue;
            }
        }
        auto library = load_sealed_copy(std::move(copies[i].fd));
        if (!library)
            return std::unexpected(library.error());
        remember_copy(copies[i].sha256_hex, library->load_name());
        LoadedLibraryParts::add(set, std::move(*library), files[i].file_name);
    }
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
