// The verdict the web process applies to main-frame loads, on any text: it is stable, it loads
// only workspace pages and the start page, its hand-off target is the policy's own, and a target
// handed to the system opener would never be loaded in the window itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/navigation_policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using bv::core::NavigationVerdict;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const NavigationVerdict verdict = bv::core::judge_navigation(text);
    const NavigationVerdict again = bv::core::judge_navigation(text);
    if (verdict.kind != again.kind || verdict.target.has_value() != again.target.has_value())
        __builtin_trap();
    if (verdict.target && verdict.target->to_string() != again.target->to_string())
        __builtin_trap();
    const auto parsed = bv::core::Url::parse(text);
    switch (verdict.kind) {
        case NavigationVerdict::Kind::load:
            if (!parsed || verdict.target ||
                !(bv::core::is_workspace_url(*parsed) || bv::core::is_bootstrap_page(*parsed)))
                __builtin_trap();
            break;
        case NavigationVerdict::Kind::hand_off: {
            if (!parsed || !verdict.target)
                __builtin_trap();
            const auto target = bv::core::external_target_for(*parsed);
            if (!target || target->to_string() != verdict.target->to_string())
                __builtin_trap();
            if (bv::core::judge_navigation(verdict.target->to_string()).kind ==
                NavigationVerdict::Kind::load)
                __builtin_trap();
            break;
        }
        case NavigationVerdict::Kind::refuse:
            if (verdict.target)
                __builtin_trap();
            break;
    }
    return 0;
}
