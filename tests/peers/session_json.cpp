/*
 * Turns a SessionShape into the session JSON the fake workspace serves, always at contract version
 * 1 and with the actor's status fixed to active.
 */
#include "session_json.hpp"

namespace bv::test {

nlohmann::json session_json(const SessionShape& shape) {
    return {
        {"contractVersion", 1},
        {"sessionId", shape.session_id},
        {"actor",
         {{"id", shape.actor},
          {"role", shape.role},
          {"status", "active"},
          {"permissions", shape.permissions},
          {"branchIds", shape.branches}}},
        {"organization", {{"id", shape.organization}}},
        {"expiresAt", shape.expires_at},
    };
}

}  // namespace bv::test
