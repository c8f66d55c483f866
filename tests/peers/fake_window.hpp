// A scripted window for tests. Thread-safe: commands, timers and handlers may call it from any
// thread. Each call answers with the value or failure the test set, after an optional delay, and
// is written to a call log ("url", "cookies <url>", "script <text>", "navigate <url>", "show",
// "unminimize", "focus"; "label" is not logged).
#pragma once

#include <chrono>
#include <expected>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/window.hpp"

namespace bv::test {

class FakeWindow final : public core::Window {
  public:
    explicit FakeWindow(std::string label = "main", std::string url = "");

    void set_label(std::string label);
    void set_url(std::expected<std::string, core::WindowError> url);
    // The same cookies answer every URL.
    void set_cookies(std::expected<std::vector<core::Cookie>, core::WindowError> cookies);
    void set_script_result(std::expected<void, core::WindowError> result);
    // A successful navigation also becomes the current URL.
    void set_navigate_result(std::expected<void, core::WindowError> result);
    // For show, unminimize and focus alike.
    void set_present_result(std::expected<void, core::WindowError> result);
    // Every logged call waits this long before it answers.
    void set_delay(std::chrono::milliseconds delay);
    // Every logged call from now on also waits, after the delay, until `until` is ready.
    void hold_calls(std::shared_future<void> until);

    std::vector<std::string> calls() const;
    void clear_calls();

    std::string label() const override;
    std::expected<std::string, core::WindowError> url() override;
    std::expected<std::vector<core::Cookie>, core::WindowError> cookies(
        std::string_view url) override;
    std::expected<void, core::WindowError> evaluate_script(std::string_view script) override;
    std::expected<void, core::WindowError> navigate(std::string_view url) override;
    std::expected<void, core::WindowError> show() override;
    std::expected<void, core::WindowError> unminimize() override;
    std::expected<void, core::WindowError> focus() override;

  private:
    // Logs the call, then sleeps the delay outside the lock.
    void enter(std::string entry);

    mutable std::mutex mutex_;
    std::string label_;
    std::expected<std::string, core::WindowError> url_;
    std::expected<std::vector<core::Cookie>, core::WindowError> cookies_;
    std::expected<void, core::WindowError> script_result_;
    std::expected<void, core::WindowError> navigate_result_;
    std::expected<void, core::WindowError> present_result_;
    std::chrono::milliseconds delay_{0};
    std::shared_future<void> hold_;
    std::vector<std::string> calls_;
};

}  // namespace bv::test
