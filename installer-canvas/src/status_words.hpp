// Status words of the plug-in's exports. Every call answers with exactly one of these lower-case
// words on the installer stack. Each word is written once; status_word gives it as UTF-16 text
// of the code-unit type in use (wchar_t on Windows, char16_t in the Linux rule tests).
#pragma once

#include "text_units.hpp"

namespace canvas {

#define CANVAS_STATUS_WORDS(X) \
    X(ok)                      \
    X(invalid_target)          \
    X(unsupported_control)     \
    X(api_lifetime_failed)     \
    X(target_limit)            \
    X(subclass_failed)         \
    X(control_limit)           \
    X(invalid_details_target)  \
    X(details_limit)           \
    X(details_busy)            \
    X(details_subclass_failed)

enum class status {
#define CANVAS_STATUS_ENUM(name) name,
    CANVAS_STATUS_WORDS(CANVAS_STATUS_ENUM)
#undef CANVAS_STATUS_ENUM
};

template <typename Unit>
constexpr const Unit* status_word(status s) {
    switch (s) {
#define CANVAS_STATUS_CASE(name) \
    case status::name:           \
        return CANVAS_TEXT(Unit, #name);
        CANVAS_STATUS_WORDS(CANVAS_STATUS_CASE)
#undef CANVAS_STATUS_CASE
    }
    return CANVAS_TEXT(Unit, "invalid_target");
}

}  // namespace canvas
