/*
 * Turns the parsed JSON value of the workspace session answer into a `Session`. `read_session`
 * reads the top level and hands its `actor`, `organization` and `mfa` members to `read_actor`,
 * `read_organization` and `read_mfa`. Each reader gathers its members through one `Fields` object
 * and passes the filled record to `finish`, which yields the decoded result.
 */
#include "records/session.hpp"

#include "records/record_internals.hpp"

namespace bv::records {
namespace {

// Each `Fields` call below names its key by its position in this table, so reordering a table
// without its calls reads the wrong members.
constexpr std::string_view kSessionKeys[] = {"contractVersion", "sessionId", "actor",
                                             "organization",    "expiresAt", "mfa"};
constexpr std::string_view kActorKeys[] = {"id", "role", "status", "permissions", "branchIds"};
constexpr std::string_view kMfaKeys[] = {"enabled", "ownerRequired", "staffRequired"};
constexpr std::string_view kOrganizationKeys[] = {"id"};

Decoded<Actor> read_actor(const Node& node) {
    Fields f(node, kActorKeys, UndeclaredKeys::ignore);
    Actor a;
    a.id = f.required(0, read_uuid);
    a.role = f.required(1, read_text);
    a.status = f.required(2, read_text);
    a.permissions = f.required(3, [](const Node& n) { return read_list(n, read_text); });
    a.branch_ids = f.required(4, [](const Node& n) { return read_list(n, read_uuid); });
    return f.finish(std::move(a));
}

Decoded<Mfa> read_mfa(const Node& node) {
    Fields f(node, kMfaKeys, UndeclaredKeys::ignore);
    Mfa m;
    m.enabled = f.required(0, read_bool);
    m.owner_required = f.required(1, read_bool);
    m.staff_required = f.defaulted(2, read_bool, false);
    return f.finish(m);
}

Decoded<Organization> read_organization(const Node& node) {
    Fields f(node, kOrganizationKeys, UndeclaredKeys::ignore);
    Organization o;
    o.id = f.required(0, read_uuid);
    return f.finish(o);
}

Decoded<Session> read_session(const Node& node) {
    Fields f(node, kSessionKeys, UndeclaredKeys::ignore);
    Session s;
    s.contract_version = f.required(0, read_u32);
    s.session_id = f.required(1, read_uuid);
    s.actor = f.required(2, read_actor);
    s.organization = f.required(3, read_organization);
    s.expires_at = f.required(4, read_time);
    // An absent `mfa` object leaves `s.mfa` empty instead of failing the whole session.
    s.mfa = f.optional(5, read_mfa);
    return f.finish(std::move(s));
}

}  // namespace

// Hands the already parsed value, with the top-level reader, to the shared `read_from_value` step,
// which gives either the `Session` or a message.
std::expected<Session, std::string> read_session_value(const nlohmann::json& value) {
    return detail::read_from_value(value, read_session);
}

}  // namespace bv::records
