// The port to the system's URL opener: hands one link to the user's default browser or mail
// program. The real opener starts the desktop's launchers (src/platform/url_opener.hpp); tests use
// a recording fake. It is called by the window's navigation handlers on the UI thread and by the
// browser hand-off command on a worker, and may take up to a quarter second per launcher it tries.
#pragma once

#include <string_view>

namespace bv::core {

class UrlOpener {
  public:
    virtual ~UrlOpener() = default;
    // True when a launcher took the link; false only when none did. The reason is not reported:
    // callers have one fixed sentence (or one page event) for every failure.
    virtual bool open(std::string_view url) = 0;
};

}  // namespace bv::core
