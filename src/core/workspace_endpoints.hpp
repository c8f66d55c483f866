// Paths of the workspace API endpoints the program calls. Every id enters as a parsed Uuid and
// leaves as hyphenated lower-case text, so no text taken from a page can shape a path.
#pragma once

#include <string>
#include <string_view>

#include "util/uuid.hpp"

namespace bv::core {

// Every workspace request path begins with this prefix.
inline constexpr std::string_view kWorkspaceApiPrefix = "/api/vkm/v1/";
// The signed-in session (GET, cookie); also the source of the CSRF token.
inline constexpr std::string_view kWorkspaceSessionPath = "/api/vkm/v1/session";
// Reconciliation of a queued scan (POST, cookie and CSRF token).
inline constexpr std::string_view kScannerReconcilePath =
    "/api/vkm/v1/organization/scanners/reconcile";

// GET, cookie: the scanner record of one reader.
std::string scanner_record_path(const Uuid& device_id);
// GET, cookie: whether the reader may record attendance now.
std::string scanner_attendance_access_path(const Uuid& device_id);
// POST, no credentials: pairing of a reader key with the workspace.
std::string scanner_pair_path(const Uuid& organization_id, const Uuid& device_id);
// POST, bearer token: upload of one signed attendance event.
std::string scanner_events_path(const Uuid& organization_id, const Uuid& device_id);

}  // namespace bv::core
