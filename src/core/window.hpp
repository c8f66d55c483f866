// The window port: what the core may ask of a web-view window. The real shell answers every call
// on the GTK main thread (a worker posts and waits, bounded); tests use a scripted fake. Every call
// returns its failure as a value: a window that is closing, a web view that refuses, or a wait
// that ran out. A WindowError is an internal cause; callers turn it into their own sentence and
// never show it to a page.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace bv::core {

enum class WindowError {
    failed,     // the web view refused or reported an error
    timed_out,  // the main thread did not answer in time
    closed,     // the window or its event loop is gone
};

// One cookie as the web view holds it.
struct Cookie {
    std::string name;
    std::string value;
    bool secure = false;
    bool http_only = false;

    friend bool operator==(const Cookie&, const Cookie&) = default;
};

class Window {
  public:
    virtual ~Window() = default;

    // The label the window was created with ("main" for the workspace window). Never fails.
    virtual std::string label() const = 0;
    // The URL the web view currently shows.
    virtual std::expected<std::string, WindowError> url() = 0;
    // The cookies the web view would send to `url`, in the web view's order.
    virtual std::expected<std::vector<Cookie>, WindowError> cookies(std::string_view url) = 0;
    // Runs a script in the page's main frame; the script's value is not read.
    virtual std::expected<void, WindowError> evaluate_script(std::string_view script) = 0;
    virtual std::expected<void, WindowError> navigate(std::string_view url) = 0;
    virtual std::expected<void, WindowError> show() = 0;
    virtual std::expected<void, WindowError> unminimize() = 0;
    virtual std::expected<void, WindowError> focus() = 0;
};

}  // namespace bv::core
