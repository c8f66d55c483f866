// The page cache: two small page values ("view-preferences", "reader-options") kept for five
// minutes as protected records of one signed-in session.
//
// Promises:
// - A value belongs to the organization, staff account and session that stored it: its record
//   key names all three, so another session, account or gym never reads it.
// - The session (for "attendance:write") is checked before the cache key, and both before the
//   storage lock is taken; the lock is held from the load through any deletion, and from the
//   save to the answer.
// - A get answers the stored value while its expiry lies ahead and no more than five minutes
//   ahead of the wall clock; otherwise the record is deleted and null answered. A record that
//   cannot be loaded is left as it is and the get fails with the load sentence.
// - A put measures the compact JSON text of the value (at most 32,768 bytes) before the lock, so
//   nothing can fail to be written while the lock is held; a failed put leaves the earlier record.
#pragma once

#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "records/session.hpp"

namespace bv::commands {

inline constexpr std::int64_t kPreferenceTtlSeconds = 300;
inline constexpr std::size_t kPreferenceValueMax = 32768;

// "preference:<organization>:<staff>:<session>:<cache key>", the record of one cached page value
// of one signed-in session. Forgetting a session deletes the records this names.
std::string preference_record_key(const records::Session& session, std::string_view cache_key);

std::expected<Runner, std::string> prepare_cache_get(const Arguments& args);
std::expected<Runner, std::string> prepare_cache_put(const Arguments& args);

}  // namespace bv::commands
