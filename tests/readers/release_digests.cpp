// Linked like the program: bv_readers and its release digest table, no test peer.
#include <gtest/gtest.h>

#include "readers/secugen_runtime.hpp"

namespace bv::readers {
namespace {

TEST(ReleaseDigests, TheStandInRuntimeBesideTheProgramIsNeverApproved) {
    auto runtime = load_secugen_runtime();
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().message,
              "This SecuGen runtime version has not been approved. Install the supported FDx "
              "4.21 x64 runtime or contact Brelvanta.");
    EXPECT_EQ(runtime.error().code, std::nullopt);
}

}  // namespace
}  // namespace bv::readers
