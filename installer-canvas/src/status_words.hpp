// Status words of the plug-in's exports. Every call answers with exactly one of these lower-case
// words on the installer stack; the words are plain ASCII so one table serves the Windows build
// (UTF-16 wchar_t) and the Linux rule tests (char16_t).
#pragma once

namespace canvas {

enum class status {
    ok,
    invalid_target,
    unsupported_control,
    api_lifetime_failed,
    target_limit,
    subclass_failed,
    control_limit,
    invalid_details_target,
    details_limit,
    details_busy,
    details_subclass_failed,
};

constexpr const char* status_text(status s) {
    switch (s) {
        case status::ok:
            return "ok";
        case status::invalid_target:
            return "invalid_target";
        case status::unsupported_control:
            return "unsupported_control";
        case status::api_lifetime_failed:
            return "api_lifetime_failed";
        case status::target_limit:
            return "target_limit";
        case status::subclass_failed:
            return "subclass_failed";
        case status::control_limit:
            return "control_limit";
        case status::invalid_details_target:
            return "invalid_details_target";
        case status::details_limit:
            return "details_limit";
        case status::details_busy:
            return "details_busy";
        case status::details_subclass_failed:
            return "details_subclass_failed";
    }
    return "invalid_target";
}

}  // namespace canvas
