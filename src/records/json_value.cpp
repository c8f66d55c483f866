#include "records/json_value.hpp"

#include <utility>

namespace bv::records {

std::expected<void, std::string> check_json_text_bytes(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return std::unexpected("the text holds a NUL byte");
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected("the text begins with a byte order mark");
    return {};
}

std::expected<nlohmann::json, std::string> parse_json_value(std::string_view text) {
    if (auto bytes = check_json_text_bytes(text); !bytes)
        return std::unexpected(std::move(bytes.error()));
    bool too_deep = false;
    // The parser itself is iterative; the callback sees every depth and discards whatever lies
    // beyond the limit, so no deep value is ever built.
    // Depth counts containers: the outermost array or object opens at depth 0.
    auto callback = [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        using E = nlohmann::json::parse_event_t;
        bool opens = event == E::object_start || event == E::array_start;
        if (too_deep || (opens && depth >= kMaxJsonDepth)) {
            too_deep = true;
            return false;
        }
        return true;
    };
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), callback,
                                                 /*allow_exceptions=*/false);
    if (too_deep)
        return std::unexpected("JSON nesting is deeper than 128 levels");
    if (value.is_discarded())
        return std::unexpected("the text is not one JSON value");
    return value;
}

}  // namespace bv::records
