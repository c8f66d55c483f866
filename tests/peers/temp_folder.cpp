/*
 * Creates a uniquely named folder with mkdtemp and removes it recursively on destruction.
 */
#include "temp_folder.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace bv::test {

TempFolder::TempFolder(std::string_view stem, const std::filesystem::path& parent) {
    const std::filesystem::path under =
        parent.empty() ? std::filesystem::temp_directory_path() : parent;
    std::string pattern = (under / (std::string(stem) + "-XXXXXX")).string();
    // mkdtemp replaces the XXXXXX suffix in place, so afterwards pattern holds the created path.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace bv::test
