/*
 * Runs the program's windows as GTK top-level windows, each holding one WebKit view, all sharing
 * one web context that is built, with its data folder, cookie store, asset scheme and web process
 * extension, when the first window is created. `start` opens the display and records the calling
 * thread as the main thread; `run` then turns the GTK main loop until the last open window is
 * destroyed or SIGTERM or SIGINT arrives. ShellWindow handles carry only a label: each operation
 * hops to the main thread through core::invoke_on_main or core::call_on_main and looks the window
 * up by that label there. Work from other threads is queued with `post` on the GLib main loop
 * behind a shared `accepting` flag, which `run` clears when the loop ends and the destructor
 * clears before closing windows, so tasks queued later are dropped unrun.
 */
#include "platform/shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>
#include <utility>

#include "platform/shell/gtk_shell_internals.hpp"

namespace bv::platform {

using detail::GRef;
using detail::ViewContext;
using detail::window_of;
using detail::WindowState;

namespace detail {

// ---------------------------------------------------------------------------------------------
// Posting to the main thread.

struct PostedTask {
    // Runs on the main loop only if `accepting` still holds true when the idle source fires.
    std::function<void()> task;
    // The same flag object as the shell's own, so clearing the shell's flag cancels every task
    // already queued but not yet run.
    std::shared_ptr<std::atomic<bool>> accepting;
};

// Called once per task: returning G_SOURCE_REMOVE drops the idle source, and GLib then calls
// free_posted, so the PostedTask is deleted whether its task ran or not.
gboolean run_posted(gpointer data) {
    auto* posted = static_cast<PostedTask*>(data);
    if (posted->accepting->load()) {
        posted->task();
    }
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
    delete static_cast<PostedTask*>(data);
}

// Refuses at once when the flag is already false; otherwise the task waits for an idle source on
// GLib's default main context at default priority, and the flag is checked a second time when that
// source fires, since the shell may stop accepting in between.
bool post_task(const std::shared_ptr<std::atomic<bool>>& accepting, std::function<void()> task) {
    if (!accepting->load()) {
        return false;
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new PostedTask{std::move(task), accepting},
                    free_posted);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Scripts of every top-frame document.

void add_top_frame_script(WebKitUserContentManager* content, const std::string& source,
                          const char* world) {
    // A null world puts the script in the page's own script world, a named one keeps it apart from
    // the page's scripts; either way it runs only in the top frame, at document start.
    WebKitUserScript* script =
        world != nullptr
            ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The content manager keeps its own reference to the script, so the one from creation is
    // released here.
    webkit_user_script_unref(script);
}

}  // namespace detail

namespace {

using detail::post_task;

// ---------------------------------------------------------------------------------------------
// The asset scheme.

void finish_with(WebKitURISchemeRequest* request, std::span<const std::uint8_t> bytes,
                 const std::string& mime, int status, const char* reason,
                 const std::optional<std::string>& policy) {
    GRef<GInputStream> stream(g_memory_input_stream_new_from_data(
        bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
    GRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes.size())));
    // The caller picks status and reason: 200 OK for a served file, 404 Not Found for every
    // failure in serve_asset.
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Only a served file may carry a policy; the 404 replies go out with no
    // Content-Security-Policy header.
    if (policy) {
        soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
    }
    // The response takes over the headers.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Answers every request of the asset scheme: the URI must name the configured asset host, with no
// port and no user info, before its path reaches config.serve; an unparsable URI, a foreign host,
// an unset serve or a path serve does not return all end in an empty 404.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    // A zero-length span over a one-byte static array gives the empty replies a data pointer that
    // is never null.
    static constexpr std::uint8_t kNothing[] = {0};
    const std::span<const std::uint8_t> empty(kNothing, 0);
    GError* error = nullptr;
    GUri* uri =
        g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, &error);
    if (uri == nullptr) {
        g_clear_error(&error);
        finish_with(request, empty, "text/plain", 404, "Not Found", std::nullopt);
        return;
    }
    const char* host = g_uri_get_host(uri);
    // The host comparison ignores ASCII case, and g_uri_get_port gives -1 only when no port is
    // written; with asset host "app", <scheme>://APP/index.html matches, while
    // <scheme>://app:80/index.html and <scheme>://u@app/ do not.
    const bool our_host = host != nullptr &&
                          g_ascii_strcasecmp(host, impl->config.asset_host.c_str()) == 0 &&
                          g_uri_get_port(uri) == -1 && g_uri_get_userinfo(uri) == nullptr;
    // Copied into a std::string before g_uri_unref frees the URI that owns the path text.
    const std::string path = g_uri_get_path(uri);
    g_uri_unref(uri);
    std::optional<ServedFile> file;
    if (our_host && impl->config.serve) {
        // An empty path, as in <scheme>://app with no slash, is asked for as "/".
        file = impl->config.serve(path.empty() ? "/" : path);
    }
    if (!file) {
        finish_with(request, empty, "text/plain", 404, "Not Found", std::nullopt);
        return;
    }
    finish_with(request, file->bytes, file->mime, 200, "OK", file->content_security_policy);
}

// ---------------------------------------------------------------------------------------------
// The window itself.

void on_window_destroyed(GtkWidget*, gpointer data) {
    // A missing state or one already marked closed is left alone, so handlers.destroyed runs at
    // most once per window.
    auto state = window_of(data);
    if (!state || !state->open) {
        return;
    }
    // The state is marked closed and its widget pointers cleared before the handler runs, so the
    // handler and the loop below already see this window as gone.
    state->open = false;
    state->view = nullptr;
    state->window = nullptr;
    if (state->handlers.destroyed) {
        state->handlers.destroyed();
    }
    // The program ends with its last window.
    auto* impl = static_cast<ViewContext*>(data)->impl;
    for (auto& [label, other] : impl->windows) {
        if (other->open) {
            return;
        }
    }
    // gtk_main_quit is called only inside a running loop: the destructor destroys windows outside
    // it, and so does any destruction before `run`.
    if (gtk_main_level() > 0) {
        gtk_main_quit();
    }
}

// Another client may destroy the window's X window (as `xdotool windowclose` does). X reports it
// unmapped before it reports it destroyed, and the handlers of that change of state, WebKit's
// among them, ask the server about a window that no longer exists: GDK answers that error by
// ending the program at once (exit 1, its single-instance socket left behind). Connected before
// the web view joins the window, this runs first: a window that is gone is closed here, as a
// normal close closes it, and no later handler sees it.
gboolean on_window_state(GtkWidget* window, GdkEventWindowState* event, gpointer) {
    const auto off_screen = GdkWindowState(GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN);
    // Only a change into the iconified or withdrawn state matters: the change mask and the new
    // state must both include one of those bits, so a window restored from iconified (bit changed,
    // now clear) passes on with FALSE.
    if ((event->changed_mask & off_screen) == 0 || (event->new_window_state & off_screen) == 0) {
        return FALSE;
    }
    // The event is stopped (TRUE) only when close_if_destroyed_elsewhere reports the window gone;
    // a window merely minimised passes on to the other handlers.
    return detail::close_if_destroyed_elsewhere(window) ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------------------------

GList* load_icons(const std::vector<IconImage>& icons) {
    // Decodes each icon as PNG into a pixbuf; an icon whose loader cannot be made or whose bytes
    // do not decode is skipped, so the list may be shorter than `icons`, or null when none
    // decodes.
    GList* list = nullptr;
    for (const auto& icon : icons) {
        GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
        if (!loader) {
            continue;
        }
        // Both the write and the close must succeed, since closing is what finishes the decoding;
        // when the write fails, close is not attempted.
        const bool written =
            gdk_pixbuf_loader_write(loader.get(), icon.png.data(), icon.png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader.get(), nullptr);
        GdkPixbuf* pixbuf = written ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
        if (pixbuf != nullptr) {
            // The pixbuf belongs to the loader, which GRef releases at the end of each pass, so
            // the list takes its own reference.
            list = g_list_append(list, g_object_ref(pixbuf));
        }
    }
    return list;
}

// The identifier `set_application_id` named the program by; empty until then.
std::string& application_id() {
    // A function-local static, built on first use, so set_application_id may run before anything
    // else in this file touches it.
    static std::string id;
    return id;
}

// Opens the display. GTK's start-up sets the window class from the program name, capitalised:
// the class is named again after it.
bool init_gtk() {
    // gtk_init_check reports a missing display as false instead of ending the program, so `start`
    // and show_error_box can report the failure in their own way.
    if (!gtk_init_check(nullptr, nullptr)) {
        return false;
    }
    if (!application_id().empty()) {
        // Without a stored id the class GTK derived from the program name stays as it is.
        gdk_set_program_class(application_id().c_str());
    }
    return true;
}

// Runs on each initialize-web-extensions signal, before a web process loads its extensions: a
// floating GVariant string carries config.web_process_data to the extension, and WebKit takes that
// reference.
void on_initialize_web_process(WebKitWebContext* context, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new_string(impl->config.web_process_data.c_str()));
}

// The web context of every window: its data folder, the asset scheme, the web process extension
// and downloads.
std::expected<void, std::string> make_web_context(GtkShell::Impl* impl,
                                                  const std::filesystem::path& folder_path) {
    // Reached only while impl has no context, so the data folder used is that of the window whose
    // creation builds the context, and later windows share this context and its folder.
    const std::string folder = folder_path.string();
    // 0700 keeps cookies and site data private to the user; a folder that already exists passes
    // with its permissions as they are.
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
        return std::unexpected("web view data folder");
    }
    // One folder is both the data and the cache base, and the cookie store below is an SQLite file
    // in it, so all of the context's state lives in one place.
    impl->data_manager.reset(webkit_website_data_manager_new(
        "base-data-directory", folder.c_str(), "base-cache-directory", folder.c_str(), nullptr));
    if (!impl->data_manager) {
        return std::unexpected("web view data manager");
    }
    const std::string cookies = (folder_path / "cookies.sqlite").string();
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(impl->data_manager.get()), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    impl->context.reset(webkit_web_context_new_with_website_data_manager(impl->data_manager.get()));
    if (!impl->context) {
        return std::unexpected("web context");
    }
    // Before any web process starts: the navigation extension, from its one folder, with the
    // program's data. Without it no main-frame load is judged before its request leaves.
    if (impl->config.web_process_folder.empty()) {
        return std::unexpected("web process extension");
    }
    webkit_web_context_set_web_extensions_directory(impl->context.get(),
                                                    impl->config.web_process_folder.c_str());
    g_signal_connect(impl->context.get(), "initialize-web-extensions",
                     G_CALLBACK(on_initialize_web_process), impl);
    // Local: pages of other origins can neither load nor frame anything the scheme serves.
    webkit_security_manager_register_uri_scheme_as_local(
        webkit_web_context_get_security_manager(impl->context.get()),
        impl->config.asset_scheme.c_str());
    // serve_asset receives impl as its data with no destroy notify; the Impl owns this context, so
    // it lives at least as long as the context it holds.
    webkit_web_context_register_uri_scheme(impl->context.get(), impl->config.asset_scheme.c_str(),
                                           serve_asset, impl, nullptr);
    detail::watch_downloads(*impl);
    return {};
}

}  // namespace

// -------------------------------------------------------------------------------------------------

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->owner = this;
}

// Clearing `accepting` first drops every task still queued; each open window is then destroyed,
// and its destroy signal runs on_window_destroyed, which marks it closed and calls its destroyed
// handler.
GtkShell::~GtkShell() {
    impl_->accepting->store(false);
    for (auto& [label, state] : impl_->windows) {
        if (state->open && state->window != nullptr) {
            gtk_widget_destroy(state->window);
        }
    }
}

// Fails with "no display" before anything is built; the web context waits for the first
// create_window, because it needs that window's data folder.
std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::start(ShellConfig config) {
    if (!init_gtk()) {
        return std::unexpected("no display");
    }
    auto impl = std::make_unique<Impl>();
    impl->config = std::move(config);
    // The thread calling `start` is the one is_current compares against.
    impl->main_thread = std::this_thread::get_id();
    // Decoded once here; the same icon list is given to every window.
    impl->icon_list = load_icons(impl->config.icons);
    return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

std::expected<std::shared_ptr<ShellWindow>, std::string> GtkShell::create_window(
    WindowOptions options) {
    // Checked before the web context or any widget is made, so a refused label leaves nothing
    // behind.
    if (impl_->windows.contains(options.label)) {
        return std::unexpected("a window with this label exists");
    }
    if (!impl_->context) {
        if (auto made = make_web_context(impl_.get(), options.data_folder); !made) {
            return std::unexpected(std::move(made.error()));
        }
    }
    auto state = std::make_shared<WindowState>();
    state->label = options.label;
    state->handlers = std::move(options.handlers);

    // The bridge and the init scripts go into the content manager before the view exists; on a
    // failed attach the creation reference is released and no view or window is made.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (auto attached = detail::attach_bridge(*impl_, content, options.label); !attached) {
        g_object_unref(content);
        return std::unexpected(std::move(attached.error()));
    }
    // Each init script runs in the page's own world, at the start of every top-frame document.
    for (const auto& source : options.init_scripts) {
        detail::add_top_frame_script(content, source, nullptr);
    }

    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context.get(),
                                     "user-content-manager", content, nullptr));
    // The view holds its own reference to the content manager, passed as a construct property, so
    // the creation reference is released.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Page script cannot open new windows without the user's action.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    // GDK_HINT_MIN_SIZE selects only min_width and min_height from the geometry, so the window
    // cannot be resized below them; the other zeroed fields are ignored.
    GdkGeometry geometry{};
    geometry.min_width = options.min_width;
    geometry.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (impl_->icon_list != nullptr) {
        gtk_window_set_icon_list(GTK_WINDOW(window), impl_->icon_list);
    }
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), nullptr);
    detail::watch_destruction_elsewhere(window);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // The view is shown now, but the window only when options.visible is set; a hidden window can
    // be shown later through ShellWindow::show.
    gtk_widget_show(GTK_WIDGET(view));
    state->window = window;
    state->view = view;

    detail::watch_navigation(*impl_, state);
    // The ViewContext holds a second reference to the shared state and is freed by
    // free_view_context when this handler is disconnected, at the latest when the window is
    // finalised.
    g_signal_connect_data(window, "destroy", G_CALLBACK(on_window_destroyed),
                          new detail::ViewContext{state, impl_.get()}, detail::free_view_context,
                          GConnectFlags(0));

    // The state is recorded under its label before the handle is made, so is_open and the other
    // handle operations find it from the start.
    impl_->windows.emplace(options.label, state);
    auto handle = std::make_shared<ShellWindow>(*this, options.label);
    // Handles are kept by label; insert_or_assign replaces any handle already stored under it.
    impl_->handles.insert_or_assign(options.label, handle);
    if (options.visible) {
        gtk_widget_show(window);
    }
    // The first load starts only after the window is recorded, whether or not it is shown.
    webkit_web_view_load_uri(view, options.first_url.c_str());
    return handle;
}

std::shared_ptr<ShellWindow> GtkShell::find_window(std::string_view label) {
    // A label whose state lookup gives null yields no handle, even if one is still stored for it.
    if (impl_->state(label) == nullptr) {
        return nullptr;
    }
    auto it = impl_->handles.find(label);
    return it == impl_->handles.end() ? nullptr : it->second;
}

// gtk_main is entered only when some window is open, since on_window_destroyed quits the loop only
// as a window closes; with none open, no window's closing would ever end it.
void GtkShell::run() {
    bool any_open = false;
    for (auto& [label, state] : impl_->windows) {
        any_open = any_open || state->open;
    }
    if (any_open) {
        // A polite request to end closes the loop normally, so the program's files are tidied.
        auto stop = [](gpointer) -> gboolean {
            if (gtk_main_level() > 0) {
                gtk_main_quit();
            }
            // G_SOURCE_CONTINUE keeps the source, so a second signal during the same run quits
            // again; both sources are removed by hand once gtk_main returns.
            return G_SOURCE_CONTINUE;
        };
        // g_unix_signal_add delivers the signals as main-loop events, so the quit happens on the
        // main thread and not inside a signal handler.
        const guint term = g_unix_signal_add(SIGTERM, stop, nullptr);
        const guint interrupt = g_unix_signal_add(SIGINT, stop, nullptr);
        gtk_main();
        g_source_remove(term);
        g_source_remove(interrupt);
    }
    // From here on `post` refuses, and any task still queued is dropped when its idle source
    // fires.
    impl_->accepting->store(false);
}

void GtkShell::quit() {
    if (gtk_main_level() > 0) {
        gtk_main_quit();
    }
}

// False once the shell stops accepting; true does not promise the task runs, as the flag is
// checked again when it fires.
bool GtkShell::post(std::function<void()> task) {
    return post_task(impl_->accepting, std::move(task));
}

bool GtkShell::is_current() const {
    return std::this_thread::get_id() == impl_->main_thread;
}

// -------------------------------------------------------------------------------------------------

namespace {

core::WindowError closed() {
    return core::WindowError::closed;
}

// Every call error other than timed_out is read as the window being closed.
core::WindowError from_call(core::MainCallError error) {
    return error == core::MainCallError::timed_out ? core::WindowError::timed_out
                                                   : core::WindowError::closed;
}

}  // namespace

// Holds only a reference to the shell and a label, so a handle must not outlive its shell; each
// operation looks the state up again by label.
ShellWindow::ShellWindow(GtkShell& shell, std::string label)
    : shell_(shell), label_(std::move(label)) {}

std::string ShellWindow::label() const {
    return label_;
}

// Reads the window table on the calling thread, without the hop to the main thread that the other
// operations make.
bool ShellWindow::is_open() const {
    return shell_.impl_->state(label_) != nullptr;
}

// The lookup and the URI read run on the main thread: a vanished window gives closed, a view with
// no URI yet gives failed, and a timed-out call gives timed_out.
std::expected<std::string, core::WindowError> ShellWindow::url() {
    auto result =
        core::invoke_on_main(shell_, [this]() -> std::expected<std::string, core::WindowError> {
            WindowState* state = shell_.impl_->state(label_);
            if (state == nullptr) {
                return std::unexpected(closed());
            }
            const char* uri = webkit_web_view_get_uri(state->view);
            if (uri == nullptr) {
                return std::unexpected(core::WindowError::failed);
            }
            return std::string(uri);
        });
    if (!result) {
        return std::unexpected(from_call(result.error()));
    }
    return *result;
}

namespace {

using CookieResult = std::expected<std::vector<core::Cookie>, core::WindowError>;
using CookieReply = core::MainReply<CookieResult>;

// Completion of the cookie query: the reply passed as raw data is owned again here and answered
// once, failed on a GError, or with each cookie's name, value, secure and HTTP-only flags.
void cookies_ready(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CookieReply> reply(static_cast<CookieReply*>(data));
    GError* error = nullptr;
    GList* list =
        webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
    if (error != nullptr) {
        g_error_free(error);
        (*reply)(std::unexpected(core::WindowError::failed));
        return;
    }
    std::vector<core::Cookie> cookies;
    for (GList* item = list; item != nullptr; item = item->next) {
        auto* cookie = static_cast<SoupCookie*>(item->data);
        cookies.push_back(core::Cookie{soup_cookie_get_name(cookie), soup_cookie_get_value(cookie),
                                       soup_cookie_get_secure(cookie) != FALSE,
                                       soup_cookie_get_http_only(cookie) != FALSE});
    }
    // Frees the list and every cookie in it, after the loop above has read them.
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    (*reply)(std::move(cookies));
}

using ScriptResult = std::expected<void, core::WindowError>;
using ScriptReply = core::MainReply<ScriptResult>;

// The script's value is released unread: only success or failure reaches the caller.
void script_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ScriptReply> reply(static_cast<ScriptReply*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value != nullptr) {
        g_object_unref(value);
    }
    if (error != nullptr) {
        g_error_free(error);
        (*reply)(std::unexpected(core::WindowError::failed));
        return;
    }
    (*reply)(ScriptResult{});
}

}  // namespace

// call_on_main hands the lambda a reply to answer later, so the asynchronous query can finish
// after the lambda returns; the reply moves to the heap and cookies_ready takes it back.
std::expected<std::vector<core::Cookie>, core::WindowError> ShellWindow::cookies(
    std::string_view url) {
    auto result = core::call_on_main<CookieResult>(
        shell_, [this, target = std::string(url)](CookieReply reply) {
            WindowState* state = shell_.impl_->state(label_);
            if (state == nullptr) {
                reply(std::unexpected(closed()));
                return;
            }
            WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(
                webkit_web_view_get_website_data_manager(state->view));
            // The manager belongs to the shared context's data manager, so every window reads the
            // same cookie store, filtered to those cookies sent to `target`.
            webkit_cookie_manager_get_cookies(manager, target.c_str(), nullptr, cookies_ready,
                                              new CookieReply(std::move(reply)));
        });
    if (!result) {
        return std::unexpected(from_call(result.error()));
    }
    return std::move(*result);
}

std::expected<void, core::WindowError> ShellWindow::evaluate_script(std::string_view script) {
    auto result = core::call_on_main<ScriptResult>(
        shell_, [this, source = std::string(script)](ScriptReply reply) {
            WindowState* state = shell_.impl_->state(label_);
            if (state == nullptr) {
                reply(std::unexpected(closed()));
                return;
            }
            // The length is passed, so the script need not end at a NUL; with no world name it
            // runs in the page's own world.
            webkit_web_view_evaluate_javascript(
                state->view, source.c_str(), static_cast<gssize>(source.size()), nullptr, nullptr,
                nullptr, script_done, new ScriptReply(std::move(reply)));
        });
    if (!result) {
        return std::unexpected(from_call(result.error()));
    }
    return *result;
}

namespace {

// Runs `action` on the main thread against the window's current state, or returns closed when the
// label no longer resolves; label and action are copied into the task, while impl is captured by
// reference.
template <typename F>
std::expected<void, core::WindowError> on_window(GtkShell& shell, GtkShell::Impl& impl,
                                                 const std::string& label, F action) {
    auto result = core::invoke_on_main(shell, [&impl, label, action]() -> ScriptResult {
        WindowState* state = impl.state(label);
        if (state == nullptr) {
            return std::unexpected(closed());
        }
        action(*state);
        return {};
    });
    if (!result) {
        return std::unexpected(from_call(result.error()));
    }
    return *result;
}

}  // namespace

std::expected<void, core::WindowError> ShellWindow::navigate(std::string_view url) {
    return on_window(shell_, *shell_.impl_, label_, [target = std::string(url)](WindowState& s) {
        webkit_web_view_load_uri(s.view, target.c_str());
    });
}

std::expected<void, core::WindowError> ShellWindow::show() {
    return on_window(shell_, *shell_.impl_, label_,
                     [](WindowState& s) { gtk_widget_show(s.window); });
}

std::expected<void, core::WindowError> ShellWindow::unminimize() {
    return on_window(shell_, *shell_.impl_, label_,
                     [](WindowState& s) { gtk_window_deiconify(GTK_WINDOW(s.window)); });
}

std::expected<void, core::WindowError> ShellWindow::focus() {
    return on_window(shell_, *shell_.impl_, label_, [](WindowState& s) {
        // Presenting raises the window and asks for focus; the grab then moves keyboard focus into
        // its web view.
        gtk_window_present(GTK_WINDOW(s.window));
        gtk_widget_grab_focus(GTK_WIDGET(s.view));
    });
}

// -------------------------------------------------------------------------------------------------

void set_application_id(const std::string& id) {
    // init_gtk reads this stored id to set the window class, so a call after GTK has started
    // leaves the class unchanged; g_set_prgname names the program to GLib as well.
    application_id() = id;
    g_set_prgname(id.c_str());
}

void show_error_box(const std::string& caption, const std::string& text) {
    // Without a display the message goes to stderr as "caption: text".
    if (!init_gtk()) {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        return;
    }
    // The text is passed as a %s argument, so a % sign in it is printed as written.
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
    // Another client may destroy the box (GTK then ends the run and frees it): held here, and
    // closed cleanly when that happens, the box is still there to be destroyed below.
    g_object_ref(box);
    detail::watch_destruction_elsewhere(box);
    // Blocks in the dialog's own loop until the box is answered or closed.
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    g_object_unref(box);
    // Pending events are handled so the destroyed box leaves the screen before returning.
    while (gtk_events_pending()) {
        gtk_main_iteration();
    }
}

}  // namespace bv::platform
