// The layers of an overlay as the kernel names them among its mount's options: every kind of layer
// it takes, and the lists it writes in ways that cannot be read for sure.
#include "platform/loader/mount_table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace bv::platform {
namespace {

TEST(MountTable, EveryKindOfLayerAnOverlayNamesIsRead) {
    const struct {
        const char* name;
        const char* options;
        std::optional<std::vector<std::string>> layers;
    } cases[] = {
        {"a list of lower layers, then the upper one",
         "rw,lowerdir=/l1:/l2,upperdir=/u,workdir=/w,uuid=on",
         std::vector<std::string>{"/l1", "/l2", "/u"}},
        {"data-only layers after \"::\"", "ro,lowerdir=/l1::/d1:/d2",
         std::vector<std::string>{"/l1", "/d1", "/d2"}},
        {"layers added one by one",
         "rw,lowerdir+=/l1,lowerdir+=/l2,datadir+=/d,upperdir=/u,workdir=/w",
         std::vector<std::string>{"/l1", "/l2", "/d", "/u"}},
        {"escapes read back", "ro,lowerdir=/a\\040b:/c\\054d",
         std::vector<std::string>{"/a b", "/c,d"}},
        {"relative layers as given", "ro,lowerdir=first:second",
         std::vector<std::string>{"first", "second"}},
        {"a backslash given in the list", "ro,lowerdir=/a\\134:b:/c", std::nullopt},
        {"no lower layer", "rw,upperdir=/u,workdir=/w", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(overlay_layers(c.options), c.layers);
    }
}

}  // namespace
}  // namespace bv::platform
