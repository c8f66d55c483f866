// What the dynamic linker has loaded, read from its own list of objects and their dynamic sections
// (library_loader_parts.hpp).
#include <link.h>

#include <algorithm>

#include "platform/loader/library_loader_parts.hpp"

namespace bv::platform::loader {
namespace {

namespace fs = std::filesystem;

// What a loaded object's dynamic section names: its SONAME, its DT_NEEDED entries, and its
// DT_RPATH and DT_RUNPATH texts. Strings are read only where they start inside its segments.
void read_dynamic_names(const dl_phdr_info& info, LoadedObject& object) {
    const ElfW(Phdr)* dynamic = nullptr;
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        if (info.dlpi_phdr[i].p_type == PT_DYNAMIC)
            dynamic = &info.dlpi_phdr[i];
    }
    if (dynamic == nullptr)
        return;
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
    std::vector<ElfW(Xword)> needed;
    std::vector<ElfW(Xword)> search_paths;
    for (const auto* entry = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + dynamic->p_vaddr);
         entry->d_tag != DT_NULL; ++entry) {
        if (entry->d_tag == DT_STRTAB)
            strtab = entry->d_un.d_ptr;
        else if (entry->d_tag == DT_SONAME)
            soname = entry->d_un.d_val;
        else if (entry->d_tag == DT_NEEDED)
            needed.push_back(entry->d_un.d_val);
        else if (entry->d_tag == DT_RPATH || entry->d_tag == DT_RUNPATH)
            search_paths.push_back(entry->d_un.d_val);
    }
    if (!strtab)
        return;
    // The dynamic linker turns DT_STRTAB into an address when it relocates an object, except in a
    // read-only dynamic section (the vDSO's), where it stays relative to the object.
    const ElfW(Addr) table = inside(*strtab) ? *strtab : info.dlpi_addr + *strtab;
    if (!inside(table))
        return;
    const auto text = [&](ElfW(Xword) offset) -> std::optional<std::string> {
        if (!inside(table + offset))
            return std::nullopt;
        return std::string(reinterpret_cast<const char*>(table + offset));
    };
    if (soname)
        object.soname = text(*soname);
    for (ElfW(Xword) offset : needed) {
        if (auto name = text(offset))
            object.needed.push_back(std::move(*name));
    }
    // A search path that cannot be read is judged as one that reaches the working folder.
    for (ElfW(Xword) offset : search_paths)
        object.search_paths.push_back(text(offset).value_or(""));
}

}  // namespace

std::vector<LoadedObject> loaded_objects() {
    std::vector<LoadedObject> objects;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            try {
                LoadedObject object{info->dlpi_name != nullptr ? info->dlpi_name : "", {}};
                read_dynamic_names(*info, object);
                static_cast<std::vector<LoadedObject>*>(data)->push_back(std::move(object));
            } catch (...) {
                return 1;
            }
            return 0;
        },
        &objects);
    return objects;
}

bool loaded_as(std::string_view name, const std::vector<LoadedObject>& objects) {
    return std::any_of(objects.begin(), objects.end(),
                       [&](const LoadedObject& object) { return object.soname == name; });
}

bool loaded_from_sealed_copy(std::string_view name, const std::vector<LoadedObject>& objects) {
    return std::any_of(objects.begin(), objects.end(), [&](const LoadedObject& object) {
        return object.soname == name && object.name.starts_with(kFdPrefix);
    });
}

std::vector<fs::path> canonical_folders_of(const std::vector<std::string>& folders) {
    std::vector<fs::path> canonical_folders;
    for (const auto& folder : folders) {
        if (std::string canonical = canonical_path(folder); !canonical.empty())
            canonical_folders.emplace_back(std::move(canonical));
    }
    return canonical_folders;
}

}  // namespace bv::platform::loader
