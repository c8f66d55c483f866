/*
 * Scripted window double whose setters store answers under one mutex. Each window operation except
 * label first passes through enter, which logs the call and then waits for the configured delay
 * and hold with the lock released. Only after that does the operation read the stored answer.
 * label skips enter, so it is neither logged nor delayed. navigate copies its URL into the current
 * URL only when its stored result is success.
 */
#include "fake_window.hpp"

#include <thread>
#include <utility>

namespace bv::test {

// Cookies start as an empty list held as success; the three void results are default-constructed,
// and a default std::expected<void, E> holds success.
FakeWindow::FakeWindow(std::string label, std::string url)
    : label_(std::move(label)), url_(std::move(url)), cookies_(std::vector<core::Cookie>{}) {}

void FakeWindow::set_label(std::string label) {
    std::lock_guard lock(mutex_);
    label_ = std::move(label);
}

void FakeWindow::set_url(std::expected<std::string, core::WindowError> url) {
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
}

void FakeWindow::set_cookies(std::expected<std::vector<core::Cookie>, core::WindowError> cookies) {
    std::lock_guard lock(mutex_);
    cookies_ = std::move(cookies);
}

void FakeWindow::set_script_result(std::expected<void, core::WindowError> result) {
    std::lock_guard lock(mutex_);
    script_result_ = result;
}

void FakeWindow::set_navigate_result(std::expected<void, core::WindowError> result) {
    std::lock_guard lock(mutex_);
    navigate_result_ = result;
}

void FakeWindow::set_present_result(std::expected<void, core::WindowError> result) {
    std::lock_guard lock(mutex_);
    present_result_ = result;
}

void FakeWindow::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

std::vector<std::string> FakeWindow::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeWindow::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

void FakeWindow::hold_calls(std::shared_future<void> until) {
    std::lock_guard lock(mutex_);
    hold_ = std::move(until);
}

// Delay and hold are copied inside the lock and waited on outside it. A parked call therefore
// never blocks the setters, calls() or another thread's call, and a test can release a hold from
// any thread while calls wait.
void FakeWindow::enter(std::string entry) {
    std::chrono::milliseconds delay;
    std::shared_future<void> hold;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(entry));
        delay = delay_;
        hold = hold_;
    }
    if (delay.count() > 0) {
        std::this_thread::sleep_for(delay);
    }
    // A default-constructed shared_future is not valid, so with no hold set there is no wait; once
    // `until` is ready, every later wait returns at once.
    if (hold.valid()) {
        hold.wait();
    }
}

std::string FakeWindow::label() const {
    std::lock_guard lock(mutex_);
    return label_;
}

std::expected<std::string, core::WindowError> FakeWindow::url() {
    enter("url");
    // The answer is read after the wait, so a setter run during a delay or hold changes what this
    // call returns.
    std::lock_guard lock(mutex_);
    return url_;
}

std::expected<std::vector<core::Cookie>, core::WindowError> FakeWindow::cookies(
    std::string_view url) {
    enter("cookies " + std::string(url));
    std::lock_guard lock(mutex_);
    return cookies_;
}

std::expected<void, core::WindowError> FakeWindow::evaluate_script(std::string_view script) {
    enter("script " + std::string(script));
    std::lock_guard lock(mutex_);
    return script_result_;
}

std::expected<void, core::WindowError> FakeWindow::navigate(std::string_view url) {
    enter("navigate " + std::string(url));
    std::lock_guard lock(mutex_);
    // A failed navigation leaves the previous URL in place.
    if (navigate_result_) {
        url_ = std::string(url);
    }
    return navigate_result_;
}

std::expected<void, core::WindowError> FakeWindow::show() {
    enter("show");
    std::lock_guard lock(mutex_);
    return present_result_;
}

std::expected<void, core::WindowError> FakeWindow::unminimize() {
    enter("unminimize");
    std::lock_guard lock(mutex_);
    return present_result_;
}

std::expected<void, core::WindowError> FakeWindow::focus() {
    enter("focus");
    std::lock_guard lock(mutex_);
    return present_result_;
}

}  // namespace bv::test
