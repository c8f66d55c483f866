#include "records/text_rules.hpp"

namespace bv::records {
namespace {

bool is_alnum(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

template <typename Extra>
bool any_outside(std::string_view text, Extra extra) noexcept {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (!is_alnum(c) && !extra(c))
            return true;
    }
    return false;
}

}  // namespace

bool has_invalid_reference_char(std::string_view text) noexcept {
    return any_outside(text, [](unsigned char c) { return c == '_' || c == '-'; });
}

bool has_invalid_email_local_char(std::string_view text) noexcept {
    return any_outside(
        text, [](unsigned char c) { return c == '.' || c == '_' || c == '+' || c == '-'; });
}

bool has_invalid_serial_char(std::string_view text) noexcept {
    return any_outside(text, [](unsigned char c) { return c == '-' || c == '_' || c == '.'; });
}

bool valid_reference(std::string_view text) noexcept {
    return !text.empty() && text.size() <= 64 && !has_invalid_reference_char(text);
}

bool valid_email_local(std::string_view text) noexcept {
    return !text.empty() && text.size() <= 64 && !has_invalid_email_local_char(text);
}

bool valid_serial(std::string_view text) noexcept {
    return !text.empty() && text.size() <= 15 && !has_invalid_serial_char(text);
}

}  // namespace bv::records
