/*
 * Asks glibc for a loaded library's search folders through two dlinfo steps: first the needed
 * buffer size, then the list itself into that buffer. Failures are reported with EXPECT, which
 * records them and goes on.
 */
#include "glibc_search_list.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

namespace bv::test {

std::vector<std::string> glibc_search_list(void* handle) {
    // The first call fills only the buffer size and the number of entries.
    Dl_serinfo size{};
    EXPECT_EQ(::dlinfo(handle, RTLD_DI_SERINFOSIZE, &size), 0) << ::dlerror();
    std::unique_ptr<std::byte[]> buffer(new std::byte[size.dls_size]);
    auto* info = reinterpret_cast<Dl_serinfo*>(buffer.get());
    *info = size;
    // Calling SERINFOSIZE again on the buffer itself prepares it before SERINFO fills it.
    EXPECT_EQ(::dlinfo(handle, RTLD_DI_SERINFOSIZE, info), 0);
    EXPECT_EQ(::dlinfo(handle, RTLD_DI_SERINFO, info), 0);
    std::vector<std::string> folders;
    for (unsigned i = 0; i < info->dls_cnt; ++i)
        folders.emplace_back(info->dls_serpath[i].dls_name);
    return folders;
}

std::vector<std::string> glibc_search_list_of_bytes(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> folders;
    const int fd = ::memfd_create("library", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The memfd is opened through its /proc/self/fd path, since dlopen takes only a path.
    void* handle = ::dlopen(("/proc/self/fd/" + std::to_string(fd)).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << ::dlerror();
    if (handle != nullptr) {
        folders = glibc_search_list(handle);
        ::dlclose(handle);
    }
    ::close(fd);
    return folders;
}

}  // namespace bv::test
