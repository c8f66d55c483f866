/*
 * Checks who is calling by reading the session cookie from the window's web view, asking the
 * workspace for the session, and running guards on the returned Session. check_workspace_session
 * is the entry point: window check, cookie read, a GET of the session path, parsing, then
 * require_staff_permission. The confirm and recheck functions repeat that whole check and compare
 * the fresh session with one captured earlier. recheck_before_write also checks the workspace
 * generation before and after the network step.
 */
#include "core/session.hpp"

#include <string>

#include "core/runtime.hpp"
#include "core/task_runtime.hpp"
#include "core/url.hpp"
#include "core/workspace_client.hpp"
#include "core/workspace_endpoints.hpp"
#include "identity.hpp"

namespace bv::core {
namespace {

constexpr std::string_view kSessionCookie = kSessionCookieName;

std::string workspace_origin_text() {
    // Parsed by Url::parse in read_session_cookie; if parsing fails, the result is the
    // workspace-unavailable sentence.
    return "https://" + std::string(identity::kWorkspaceHost) + "/";
}

std::string fail(std::string_view sentence) {
    return std::string(sentence);
}

// The three ids compared as one text, as the workspace identifies a sign-in.
std::string identity_key(const records::Session& s) {
    return s.organization.id.to_string() + ":" + s.actor.id.to_string() + ":" +
           s.session_id.to_string();
}

}  // namespace

Instant now_instant(const Clock& clock) {
    // Worked numbers: 1500 ms gives {1 s, 500000000 ns}. -1 ms first gives secs 0 and rest -1,
    // because C++ division truncates toward zero; the fix-up then gives {-1 s, 999000000 ns}, so
    // the nanoseconds stay in 0..999999999.
    std::int64_t ms = clock.unix_millis();
    std::int64_t secs = ms / 1000;
    std::int64_t rest = ms % 1000;
    if (rest < 0) {
        rest += 1000;
        secs -= 1;
    }
    return Instant{secs, static_cast<std::uint32_t>(rest) * 1'000'000u};
}

std::expected<std::string, std::string> read_session_cookie(Window& window) {
    auto origin = Url::parse(workspace_origin_text());
    if (!origin)
        return std::unexpected(fail(kWorkspaceUnavailableSentence));
    auto cookies = window.cookies(origin->to_string());
    // A failed cookie read is reported as needing sign-in, not as an internal error.
    if (!cookies)
        return std::unexpected(fail(kSignInSentence));
    // A cookie with the right name that lacks Secure or HttpOnly is skipped rather than failing
    // the read, so a later cookie that qualifies can still be used.
    for (const auto& c : *cookies) {
        if (c.name == kSessionCookie && c.secure && c.http_only) {
            return std::string(kSessionCookie) + "=" + c.value;
        }
    }
    return std::unexpected(fail(kSignInSentence));
}

std::expected<SessionCheck, std::string> check_workspace_session(
    Window& window, const std::shared_ptr<const WorkspaceClient>& client,
    std::string_view permission, const Clock& clock) {
    // The window check comes first, so no cookie is read for a window that fails it.
    if (auto w = require_workspace_window(window); !w)
        return std::unexpected(w.error());
    // The cookie read goes through run_blocking, which is given the authentication-unavailable
    // sentence.
    auto cookie =
        run_blocking([&] { return read_session_cookie(window); }, kAuthUnavailableSentence);
    if (!cookie)
        return std::unexpected(cookie.error());

    WorkspaceRequest request;
    request.client = client;
    request.method = "GET";
    request.path = std::string(kWorkspaceSessionPath);
    request.cookie = *cookie;
    auto answer = send_workspace_request(request);
    // A failed workspace request is passed on with its own sentence.
    if (!answer)
        return std::unexpected(answer.error());

    auto session = records::read_session_value(*answer);
    // A session that cannot be parsed becomes the sign-in sentence, so no parse detail reaches the
    // user.
    if (!session)
        return std::unexpected(fail(kSignInSentence));
    if (auto p = require_staff_permission(*session, permission, now_instant(clock)); !p) {
        return std::unexpected(p.error());
    }
    return SessionCheck{std::move(*session), std::move(*cookie)};
}

std::expected<void, std::string> require_staff_permission(const records::Session& session,
                                                          std::string_view permission,
                                                          const Instant& now) {
    // This applies only when the session carries an mfa block; without one, this check passes. It
    // runs before the permission checks, so an account that lacks two-step verification gets this
    // sentence even when it also lacks the permission.
    if (session.mfa && !session.mfa->enabled &&
        (session.mfa->owner_required || session.mfa->staff_required)) {
        return std::unexpected(fail(kTwoStepSentence));
    }
    bool permitted = false;
    for (const auto& p : session.actor.permissions) {
        if (p == permission) {
            permitted = true;
            break;
        }
    }
    // expires_at must be strictly later: now equal to expires_at fails. All four failures share
    // one sentence.
    if (session.contract_version != 1 || session.actor.status != "active" ||
        !(now < session.expires_at) || !permitted) {
        return std::unexpected(fail(kNoPermissionSentence));
    }
    return {};
}

std::expected<void, std::string> require_reader_owner(const records::Session& session,
                                                      const Instant& now) {
    // The write permission is checked first, so an owner without it gets the permission sentence,
    // not the owner-only one.
    if (auto p = require_staff_permission(session, kOrganizationWrite, now); !p)
        return p;
    if (session.actor.role != "owner")
        return std::unexpected(fail(kOwnerOnlySentence));
    return {};
}

std::expected<void, std::string> require_branch_access(const records::Session& session,
                                                       const Uuid& branch_id) {
    // Exact id match; an empty branch_ids list denies every branch.
    for (const auto& b : session.actor.branch_ids) {
        if (b == branch_id)
            return {};
    }
    return std::unexpected(fail(kBranchSentence));
}

std::expected<void, std::string> require_unchanged_session(const records::Session& captured,
                                                           const records::Session& fresh,
                                                           std::string_view permission,
                                                           const Instant& now) {
    // The fresh session must pass on its own before it is compared. Status and expiry are not
    // compared; they are only checked on the fresh session.
    if (auto p = require_staff_permission(fresh, permission, now); !p)
        return p;
    if (identity_key(captured) != identity_key(fresh) || captured.actor.role != fresh.actor.role ||
        captured.actor.permissions != fresh.actor.permissions ||
        captured.actor.branch_ids != fresh.actor.branch_ids) {
        return std::unexpected(fail(kSessionChangedSentence));
    }
    return {};
}

std::expected<void, std::string> confirm_session_unchanged(
    Window& window, const std::shared_ptr<const WorkspaceClient>& client,
    const records::Session& captured, std::string_view permission, const Clock& clock) {
    // Reads the cookie and asks the workspace again; the time for the comparison is taken after
    // that request returns.
    auto fresh = check_workspace_session(window, client, permission, clock);
    if (!fresh)
        return std::unexpected(fresh.error());
    return require_unchanged_session(captured, fresh->session, permission, now_instant(clock));
}

std::expected<void, std::string> confirm_caller_unchanged(Window& window, const Desktop& desktop,
                                                          const records::Session& captured,
                                                          std::string_view permission,
                                                          std::uint64_t generation,
                                                          const Clock& clock) {
    if (auto same =
            confirm_session_unchanged(window, desktop.http_client, captured, permission, clock);
        !same)
        return same;
    // The generation is checked only after the session has been confirmed.
    return require_workspace_generation(desktop, generation);
}

std::expected<void, std::string> recheck_before_write(const Desktop& desktop,
                                                      const WriteRecheck& recheck,
                                                      const Clock& clock) {
    // Checking the generation first makes a stale command fail before any cookie read or request.
    if (auto g = require_workspace_generation(desktop, recheck.workspace_generation); !g)
        return g;
    if (!recheck.window)
        return std::unexpected(fail(kOpenWorkspaceFirstSentence));
    auto confirmed = block_on([&] {
        return confirm_session_unchanged(*recheck.window, desktop.http_client, recheck.session,
                                         kOrganizationWrite, clock);
    });
    if (!confirmed)
        return confirmed;
    // The owner role is read from the captured session; the comparison has just required its role
    // to equal the fresh one's.
    if (auto o = require_reader_owner(recheck.session, now_instant(clock)); !o)
        return o;
    // Checked again because the blocking session check ran between the two checks.
    return require_workspace_generation(desktop, recheck.workspace_generation);
}

}  // namespace bv::core
