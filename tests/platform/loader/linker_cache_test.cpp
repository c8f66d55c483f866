// The dynamic linker's cache read as ldconfig writes it (its own format, and that format after the
// older one's entries), with the bytes cut short or pointing out of the file.
#include "platform/loader/linker_cache.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "approved_set_fixture.hpp"
#include "secugen_standin.hpp"
#include "temp_folder.hpp"

namespace bv::platform {
namespace {

namespace fs = std::filesystem;

TEST(LinkerCache, ANameIsFoundWhereverLdconfigPutIt) {
    std::string ldconfig;
    for (const char* path : {"/usr/sbin/ldconfig", "/sbin/ldconfig"}) {
        if (ldconfig.empty() && ::access(path, X_OK) == 0)
            ldconfig = path;
    }
    ASSERT_FALSE(ldconfig.empty()) << "no ldconfig to make a cache with";
    const test::TempFolder folder("bv-linker-cache");
    // A folder of no system's list, holding a library of that SONAME (ldconfig keys by it).
    const fs::path planted = test::shape_file("cached-filtee", "libsgabsent.so");
    const fs::path conf = folder.path() / "ld.so.conf";
    std::ofstream(conf.string()) << planted.parent_path().string() << "\n";
    for (const char* format : {"new", "compat"}) {
        SCOPED_TRACE(format);
        const fs::path cache = folder.path() / (std::string(format) + ".cache");
        const std::string make = ldconfig + " -X -c " + format + " -C '" + cache.string() +
                                 "' -f '" + conf.string() + "' 2>/dev/null";
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        EXPECT_EQ(cached_library_paths_of("libsgabsent.so", cache.string()),
                  std::vector<std::string>{planted.string()});
        EXPECT_EQ(cached_library_paths_of("libnowhere.so.1", cache.string()),
                  std::vector<std::string>{});
        // Cut anywhere inside its entries or strings, it is not read as a cache.
        const std::vector<std::uint8_t> bytes = test::read_file_bytes(cache);
        for (const std::size_t cut : {std::size_t{30}, std::size_t{60}, bytes.size() / 2}) {
            EXPECT_FALSE(cached_library_paths(std::span(bytes).first(cut), "libsgabsent.so"))
                << cut;
        }
    }
    EXPECT_EQ(cached_library_paths_of("libsgabsent.so", (folder.path() / "none").string()),
              std::vector<std::string>{});
    EXPECT_FALSE(cached_library_paths_of("libsgabsent.so", conf.string()));
}

}  // namespace
}  // namespace bv::platform
