// What the shell's own files share: GObject owners, the state of a window and of the shell, the
// post to the main thread, and the calls by which the window attaches the page bridge
// (gtk_shell_bridge.cpp) and its navigation and download callbacks (gtk_shell_navigation.cpp).
// Not for use outside the shell: everything else reaches it through gtk_shell.hpp.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/shell/gtk_shell.hpp"

namespace bv::platform {
namespace detail {

// Owns one GObject reference.
template <typename T>
struct GObjectUnref {
    void operator()(T* object) const noexcept {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref<T>>;

struct GFreeText {
    void operator()(char* text) const noexcept { g_free(text); }
};
using GText = std::unique_ptr<char, GFreeText>;

struct WindowState {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WindowHandlers handlers;
    bool open = true;
    // The last main-frame document the rule allowed, where a refused commit goes back to.
    std::string last_allowed;
    // The web process extension said it watches this window's requests.
    bool watched = false;
};

// What a window's signal handlers get: the window, which may be gone by then, and its shell.
struct ViewContext {
    std::weak_ptr<WindowState> state;
    GtkShell::Impl* impl;
};

inline void free_view_context(gpointer data, GClosure*) {
    delete static_cast<ViewContext*>(data);
}

inline std::shared_ptr<WindowState> window_of(gpointer data) {
    return static_cast<ViewContext*>(data)->state.lock();
}

// Runs `task` on the main thread later, unless the shell has stopped taking work (then false).
bool post_task(const std::shared_ptr<std::atomic<bool>>& accepting, std::function<void()> task);

// Adds a script run at the start of every top-frame document: in the private world `world`, or
// in the page's own world when `world` is null.
void add_top_frame_script(WebKitUserContentManager* content, const std::string& source,
                          const char* world);

}  // namespace detail

struct GtkShell::Impl {
    ShellConfig config;
    std::thread::id main_thread;
    std::shared_ptr<std::atomic<bool>> accepting = std::make_shared<std::atomic<bool>>(true);
    detail::GRef<WebKitWebsiteDataManager> data_manager;
    detail::GRef<WebKitWebContext> context;
    std::map<std::string, std::shared_ptr<detail::WindowState>, std::less<>> windows;
    std::map<std::string, std::shared_ptr<ShellWindow>, std::less<>> handles;
    GList* icon_list = nullptr;
    GtkShell* owner = nullptr;

    ~Impl() { g_list_free_full(icon_list, g_object_unref); }

    detail::WindowState* state(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() || !it->second->open ? nullptr : it->second.get();
    }
};

namespace detail {

// The page bridge of the window `label`: the message handler in the private world, answering
// through the shell's invoke handler, then the relay script there and the page's bridge script.
std::expected<void, std::string> attach_bridge(GtkShell::Impl& impl,
                                               WebKitUserContentManager* content,
                                               const std::string& label);

// The web view's navigation, new-window and load callbacks for the window `state`.
void watch_navigation(GtkShell::Impl& impl, const std::shared_ptr<WindowState>& state);

// Judges every download the shell's web context starts by the window that started it.
void watch_downloads(GtkShell::Impl& impl);

// When the toplevel `window` left the screen because another client destroyed its X window (as
// `xdotool windowclose` does), destroys the widget as a normal close would and returns true;
// false for a window that is only hidden or minimised, and on displays other than X11.
bool close_if_destroyed_elsewhere(GtkWidget* window);
// Closes the toplevel `window` the same way when another client destroys it while it is off the
// screen (hidden or minimised), which no change of state announces.
void watch_destruction_elsewhere(GtkWidget* window);

}  // namespace detail
}  // namespace bv::platform
