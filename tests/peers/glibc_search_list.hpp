// glibc's own word on a library's search paths: the folders it keeps for the library's opens by
// name (dlinfo RTLD_DI_SERINFO), the judge of the loader's tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bv::test {

// The folders of the loaded library behind `handle`; a failure of dlinfo fails the test.
std::vector<std::string> glibc_search_list(void* handle);

// The same for `bytes` loaded as the loader loads them (from a memfd, RTLD_NOW | RTLD_LOCAL) and
// unloaded again; bytes glibc does not load fail the test and give no folder.
std::vector<std::string> glibc_search_list_of_bytes(std::span<const std::uint8_t> bytes);

}  // namespace bv::test
