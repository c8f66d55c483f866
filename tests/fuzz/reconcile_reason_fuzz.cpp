// The owner's reconciliation reason on any bytes: the verdict does not change when asked twice; a
// reason that passes is UTF-8 of at most 1,000 code points with no refused control character, and
// the text sent is exactly the reason without its surrounding white space, at least 12 code
// points long, and passes again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/attendance_commands.hpp"
#include "records/text_rules.hpp"
#include "util/utf8.hpp"

namespace {

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    bv::for_each_code_point(text, [&](char32_t) { ++count; });
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto first = bv::commands::check_reconcile_reason(text);
    if (first != bv::commands::check_reconcile_reason(text))
        abort();
    if (!first)
        return 0;
    if (!bv::is_valid_utf8(text) || code_points(text) > bv::commands::kReconcileReasonMax)
        abort();
    bv::for_each_code_point(text, [](char32_t c) {
        if ((c < 0x20 && c != U'\t' && c != U'\n') || (c >= 0x7F && c <= 0x9F))
            abort();
    });
    if (*first != bv::records::trim_white_space(text) ||
        code_points(*first) < bv::commands::kReconcileReasonMin)
        abort();
    const auto again = bv::commands::check_reconcile_reason(*first);
    if (!again || *again != *first)
        abort();
    return 0;
}
