/*
 * Checks that each scanner path built from typed ids comes out as its expected workspace URL, with
 * the ids in lower-case text whatever form they were parsed from.
 */
#include <gtest/gtest.h>

#include "core/workspace_endpoints.hpp"

namespace bv::core {
namespace {

TEST(WorkspaceEndpoints, PathsFromTypedIds) {
    // Upper-case input text still leaves as the one lower-case form.
    const Uuid org = *parse_uuid("0F1E2D3C-4B5A-4697-8877-665544332211");
    // The braced form parses too, and the braces never reach the path.
    const Uuid device = *parse_uuid("{a1b2c3d4-e5f6-4a5b-9c8d-7e6f5a4b3c2d}");
    struct Case {
        std::string got, want;
    };
    // Record paths name only the device, while the bridge's pair and events paths put the
    // organization before the device.
    const Case cases[] = {
        {scanner_record_path(device),
         "/api/vkm/v1/organization/scanners/a1b2c3d4-e5f6-4a5b-9c8d-7e6f5a4b3c2d"},
        {scanner_attendance_access_path(device),
         "/api/vkm/v1/organization/scanners/a1b2c3d4-e5f6-4a5b-9c8d-7e6f5a4b3c2d/"
         "attendance-access"},
        {scanner_pair_path(org, device),
         "/api/vkm/v1/bridge/scanners/0f1e2d3c-4b5a-4697-8877-665544332211/"
         "a1b2c3d4-e5f6-4a5b-9c8d-7e6f5a4b3c2d/pair"},
        {scanner_events_path(org, device),
         "/api/vkm/v1/bridge/scanners/0f1e2d3c-4b5a-4697-8877-665544332211/"
         "a1b2c3d4-e5f6-4a5b-9c8d-7e6f5a4b3c2d/events"},
    };
    // EXPECT_EQ goes on after a mismatch, so one run reports every path that differs.
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace bv::core
