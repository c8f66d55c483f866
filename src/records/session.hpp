// The signed-in workspace session, read from the JSON value of the workspace's session answer.
// Never written or stored. Every record here ignores keys it does not declare, so the workspace
// may add members freely. A `Session` is a plain value: copying it copies everything.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/rfc3339.hpp"
#include "util/uuid.hpp"

namespace bv::records {

struct Actor {
    Uuid id;
    std::string role;
    std::string status;
    std::vector<std::string> permissions;
    std::vector<Uuid> branch_ids;

    friend bool operator==(const Actor&, const Actor&) = default;
};

struct Mfa {
    bool enabled = false;
    bool owner_required = false;
    bool staff_required = false;  // false when absent; null is refused

    friend bool operator==(const Mfa&, const Mfa&) = default;
};

struct Organization {
    Uuid id;

    friend bool operator==(const Organization&, const Organization&) = default;
};

struct Session {
    std::uint32_t contract_version = 0;
    Uuid session_id;
    Actor actor;
    Organization organization;
    Instant expires_at;  // any UTC offset read, held as the UTC instant
    std::optional<Mfa> mfa;

    friend bool operator==(const Session&, const Session&) = default;
};

std::expected<Session, std::string> read_session_value(const nlohmann::json& value);

}  // namespace bv::records
