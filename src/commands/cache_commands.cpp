/*
 * Serves the page cache commands. Each prepare function reads the arguments into a Runner. The
 * runner's body checks the session and then the cache key through check_caller, and builds the
 * per-session record key with preference_record_key. It then works on one protected record under
 * the storage lock. A get loads the record and answers its value while the expiry lies inside the
 * allowed window; otherwise it deletes the record and answers null. A put turns the value into
 * compact JSON text and checks its size before taking the lock, then saves a record whose expiry
 * is the current time plus the TTL.
 */
#include "commands/cache_commands.hpp"

#include <utility>

#include "core/session.hpp"
#include "core/storage.hpp"
#include "records/cached_preference.hpp"
#include "records/json_rules.hpp"

namespace bv::commands {
namespace {

constexpr std::string_view kInvalidPreferences = "Invalid preferences.";
constexpr std::string_view kPreferencesTooLarge = "Preferences are too large.";

using Failure = std::unexpected<std::string>;

// The compact JSON text the record will hold, or none when the value cannot be written as JSON
// (text that is not UTF-8: the program's writer would not fail but change it). Never throws.
std::optional<std::string> compact_text(const nlohmann::json& value) {
    // Dumping with the strict error handler throws on text that is not UTF-8. The dumped text is
    // thrown away; the call serves only as that test.
    try {
        (void)value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return records::write_json_value(value);
}

// The session check and the cache key check, in that order.
std::expected<records::Session, std::string> check_caller(Frame& frame,
                                                          std::string_view cache_key) {
    // Runs before the key check, so a failed session check is what gets answered even when the key
    // is also invalid.
    auto checked = core::check_workspace_session(*frame.window, frame.services.desktop->http_client,
                                                 core::kAttendanceWrite, *frame.services.clock);
    if (!checked)
        return Failure(std::move(checked.error()));
    if (auto key_ok = core::check_cache_key(cache_key); !key_ok)
        return Failure(std::move(key_ok.error()));
    return std::move(checked->session);
}

CommandResult cache_get(Frame& frame, const std::string& cache_key) {
    auto session = check_caller(frame, cache_key);
    if (!session)
        return Failure(std::move(session.error()));
    // The key is built from the checked session, so the same cache key stored by another
    // organization, account or session names a different record.
    const std::string record_key = preference_record_key(*session, cache_key);

    core::Desktop& desktop = *frame.services.desktop;
    auto held = core::lock_storage(desktop.protected_folder);
    // The same held lock is passed to the load and to any delete below, so both happen under one
    // hold.
    if (!held)
        return Failure(std::move(held.error()));
    auto stored = core::load_protected_record(*held, *desktop.credentials, record_key,
                                              &records::read_cached_preference_text);
    if (!stored)
        return Failure(std::move(stored.error()));
    // No record stored under this key answers null, and nothing is deleted.
    if (!*stored)
        return json_null();

    // With now at 1000 and the TTL at 300, an expiry from 1001 to 1300 answers the value. An
    // expiry of 1000 or less, or of 1301 or more, falls through to the delete.
    const std::int64_t expires = (*stored)->expires;
    const Clock& clock = *frame.services.clock;
    // Expired, or further ahead than a value ever lives (the clock was set back): forgotten.
    if (expires > clock.unix_seconds() && expires <= clock.unix_seconds() + kPreferenceTtlSeconds)
        return records::write_json_value((*stored)->value);
    // A failed delete is answered with its error in place of null.
    if (auto deleted = core::delete_protected_record(*held, record_key); !deleted)
        return Failure(std::move(deleted.error()));
    return json_null();
}

CommandResult cache_put(Frame& frame, const std::string& cache_key, const nlohmann::json& value) {
    auto session = check_caller(frame, cache_key);
    if (!session)
        return Failure(std::move(session.error()));
    // Measured before the lock, so a value that is too large or not UTF-8 never takes the lock and
    // never touches the earlier record.
    const auto text = compact_text(value);
    if (!text)
        return Failure(std::string(kInvalidPreferences));
    // The limit counts bytes of the compact text: 32,768 passes and 32,769 fails.
    if (text->size() > kPreferenceValueMax)
        return Failure(std::string(kPreferencesTooLarge));

    core::Desktop& desktop = *frame.services.desktop;
    auto held = core::lock_storage(desktop.protected_folder);
    if (!held)
        return Failure(std::move(held.error()));
    // A put at second 1000 stores expiry 1300. A get answers it through second 1299; at 1300 it is
    // deleted.
    const records::CachedPreference record{
        frame.services.clock->unix_seconds() + kPreferenceTtlSeconds, value};
    auto saved = core::save_protected_record(
        *held, *desktop.credentials, preference_record_key(*session, cache_key), record,
        [](const records::CachedPreference& r) -> std::expected<std::string, std::string> {
            return records::write_cached_preference_text(r);
        });
    if (!saved)
        return Failure(std::move(saved.error()));
    return json_null();
}

}  // namespace

std::string preference_record_key(const records::Session& session, std::string_view cache_key) {
    // Organization, actor and session ids are joined in that order, with the page's cache key last
    // and taken as given.
    return "preference:" + session.organization.id.to_string() + ":" +
           session.actor.id.to_string() + ":" + session.session_id.to_string() + ":" +
           std::string(cache_key);
}

std::expected<Runner, std::string> prepare_cache_get(const Arguments& args) {
    auto key = args.required("key", &records::read_text_value);
    if (!key)
        return Failure(std::move(key.error()));
    // The key is moved into the runner, which keeps it until the task runs the body.
    return Runner([key = std::move(*key)](Frame& frame) { return cache_get(frame, key); });
}

std::expected<Runner, std::string> prepare_cache_put(const Arguments& args) {
    auto key = args.required("key", &records::read_text_value);
    if (!key)
        return Failure(std::move(key.error()));
    // "value" is read after "key", so a call that lacks both reports the key error.
    auto value = args.any("value");
    if (!value)
        return Failure(std::move(value.error()));
    return Runner([key = std::move(*key), value = std::move(*value)](Frame& frame) {
        return cache_put(frame, key, value);
    });
}

}  // namespace bv::commands
