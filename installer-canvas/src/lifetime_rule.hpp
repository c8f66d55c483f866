// The condition under which the plug-in may hook a window: the installer must offer an unload
// notification (an extra record, a registration function, a flags record and a plug-in API
// version above 0xFFFF), and the notification must be registered once per load. A failed
// registration is retried by the next attach; a successful one is never repeated.
#pragma once

#include <cstdint>

#include "status_words.hpp"

namespace canvas {

constexpr std::int32_t kLowestUnusableApiVersion = 0xFFFF;

struct lifetime_view {
    bool extra_present;
    bool register_present;
    bool flags_present;
    std::int32_t api_version;  // read only when flags_present
};

// register_unload() performs the registration and answers the installer's signed result.
template <typename Register>
status meet_lifetime(const lifetime_view& view, std::uint32_t& unload_registered,
                     Register&& register_unload) {
    if (!view.extra_present || !view.register_present || !view.flags_present ||
        view.api_version <= kLowestUnusableApiVersion) {
        return status::api_lifetime_failed;
    }
    if (unload_registered == 0) {
        if (register_unload() < 0) {
            return status::api_lifetime_failed;
        }
        unload_registered = 1;
    }
    return status::ok;
}

}  // namespace canvas
