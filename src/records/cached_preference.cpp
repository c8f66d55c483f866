/*
 * Reads and writes the cached page value. The reader requires an integer "expires", tells an
 * absent "value" from a null one by looking at the member itself, and keeps whatever JSON is
 * there. The writer emits both members in that order.
 */
#include "records/cached_preference.hpp"

#include "records/record_internals.hpp"

namespace bv::records {
namespace {

constexpr std::string_view kKeys[] = {"expires", "value"};

Decoded<CachedPreference> read_preference(const Node& node) {
    Fields f(node, kKeys, UndeclaredKeys::ignore);
    CachedPreference p;
    // A missing or non-integer "expires" leaves f failed, so the presence check below is skipped
    // and finish reports that first failure.
    p.expires = f.required(0, read_i64);
    if (f.ok() && f.member(1) == nullptr) {
        // Null is a value here, so only an absent member is missing.
        return std::unexpected(Failure{{}, "missing field `value`"});
    }
    p.value = f.defaulted(1, read_any, nlohmann::json());
    return f.finish(std::move(p));
}

}  // namespace

std::expected<CachedPreference, std::string> read_cached_preference_text(std::string_view text) {
    return detail::read_from_text(text, read_preference);
}

std::string write_cached_preference_text(const CachedPreference& preference) {
    JsonWriter w;
    w.begin_object();
    w.key("expires").integer(preference.expires);
    w.key("value").value(preference.value);
    w.end_object();
    return w.take();
}

}  // namespace bv::records
