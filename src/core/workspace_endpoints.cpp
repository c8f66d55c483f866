/*
 * Builds the request paths of the scanner endpoints. Two private helpers each write one stem with
 * the ids in text form: the organization stem from the device id alone, the bridge stem from the
 * organization id, then the device id. Each public function returns a stem, most with one fixed
 * suffix.
 */
#include "core/workspace_endpoints.hpp"

namespace bv::core {
namespace {

std::string organization_scanner(const Uuid& device_id) {
    std::string path = "/api/vkm/v1/organization/scanners/";
    path += device_id.to_string();
    return path;
}

// The organization id comes before the device id, with one slash between them; swapping the
// arguments builds a different path.
std::string bridge_scanner(const Uuid& organization_id, const Uuid& device_id) {
    std::string path = "/api/vkm/v1/bridge/scanners/";
    path += organization_id.to_string();
    path += '/';
    path += device_id.to_string();
    return path;
}

}  // namespace

std::string scanner_record_path(const Uuid& device_id) {
    return organization_scanner(device_id);
}

std::string scanner_attendance_access_path(const Uuid& device_id) {
    return organization_scanner(device_id) + "/attendance-access";
}

std::string scanner_pair_path(const Uuid& organization_id, const Uuid& device_id) {
    return bridge_scanner(organization_id, device_id) + "/pair";
}

std::string scanner_events_path(const Uuid& organization_id, const Uuid& device_id) {
    return bridge_scanner(organization_id, device_id) + "/events";
}

}  // namespace bv::core
