/*
 * Runs the program's windows on GTK with WebKitGTK: it starts GTK, builds one web context on the
 * first window (data folder, cookie file, asset scheme, web process extension, downloads), then
 * gives each window a web view, a page bridge and its start-up scripts. Page loads are judged at
 * several points: in decide-policy, by messages from the web process extension, and again when a
 * main-frame document commits, where a refused document sends the window back to the last allowed
 * one. Work from other threads reaches the main thread through post_task, guarded by one shared
 * accepting flag that run and the destructor clear. Bridge answers travel back through ReplyBox.
 * ShellWindow methods look their window up by label on the main thread and report closed once it
 * is gone.
 */
#include "platform/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/web_process_protocol.hpp"

namespace bv::platform {
namespace {

// Owns one GObject reference.
template <typename T>
struct GObjectUnref {
    // Null-safe, so a GRef built from a call that may return null needs no check before it is
    // destroyed.
    void operator()(T* object) const noexcept {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};
// A GRef adopts a reference the caller already owns; wrapping a borrowed pointer would drop a
// reference that was never taken.
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref<T>>;

// Frees strings that GLib hands over to the caller, such as the result of g_uri_parse_scheme.
struct GFreeText {
    void operator()(char* text) const noexcept { g_free(text); }
};
using GText = std::unique_ptr<char, GFreeText>;

// Schemes the web view loads itself; a main-frame navigation to any other scheme (mailto, tel,
// ...) is decided before WebKit tries to load it.
bool is_loadable_scheme(std::string_view scheme) {
    // The asset scheme is not in this list; on_decide_policy checks it separately.
    for (std::string_view s : {"http", "https", "blob", "data", "about", "file"}) {
        // Matching ignores ASCII case, so "HTTPS" counts. Temporary strings are built because
        // g_ascii_strcasecmp needs NUL-terminated text and a string_view may not end in one.
        if (g_ascii_strcasecmp(std::string(scheme).c_str(), std::string(s).c_str()) == 0) {
            return true;
        }
    }
    return false;
}

// A null URI is parsed as "", and a string with no valid scheme gives "". For example,
// "mailto:a@b" gives "mailto" and "relative/path" gives "", which is_loadable_scheme rejects.
std::string scheme_of(const char* uri) {
    GText scheme(g_uri_parse_scheme(uri != nullptr ? uri : ""));
    return scheme ? std::string(scheme.get()) : std::string();
}

// The whole string as UTF-8 bytes: a NUL inside it is kept, so that exact matching sees the name
// the page sent rather than the part before the NUL.
std::string js_string_property(JSCValue* object, const char* name) {
    // A missing property or a value that is not a string (a number, undefined) gives "", which
    // callers treat as absent.
    GRef<JSCValue> value(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_string(value.get())) {
        return {};
    }
    // From here the byte buffer is released on every path before returning.
    GBytes* bytes = jsc_value_to_string_as_bytes(value.get());
    if (bytes == nullptr) {
        return {};
    }
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text = data != nullptr ? std::string(data, size) : std::string();
    g_bytes_unref(bytes);
    return text;
}

// Only a real boolean true counts; the string "true" or the number 1 gives false.
bool js_bool_property(JSCValue* object, const char* name) {
    GRef<JSCValue> value(jsc_value_object_get_property(object, name));
    return value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
}

}  // namespace

// Held by Impl::windows and watched through weak pointers by every signal's ViewContext. The entry
// is never removed from the map, so a closed window's label stays taken.
struct WindowState {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WindowHandlers handlers;
    // Cleared only in on_window_destroyed; Impl::state hides windows where it is false.
    bool open = true;
    // The last main-frame document the rule allowed, where a refused commit goes back to.
    std::string last_allowed;
    // The web process extension said it watches this window's requests.
    bool watched = false;
};

struct GtkShell::Impl {
    ShellConfig config;
    std::thread::id main_thread;
    // Shared with every posted task and ReplyBox, so they can still test it after the shell is
    // gone; the shared_ptr keeps the flag alive past Impl.
    std::shared_ptr<std::atomic<bool>> accepting = std::make_shared<std::atomic<bool>>(true);
    GRef<WebKitWebsiteDataManager> data_manager;
    GRef<WebKitWebContext> context;
    // std::less<> lets find take a string_view without building a std::string.
    std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;
    // The handle objects given to callers; find_window returns the same object each time for a
    // label.
    std::map<std::string, std::shared_ptr<ShellWindow>, std::less<>> handles;
    // Pixbufs with one reference each, taken in load_icons and released in the destructor.
    GList* icon_list = nullptr;
    GtkShell* owner = nullptr;

    ~Impl() { g_list_free_full(icon_list, g_object_unref); }

    // Null for an unknown label or a closed window. The pointer stays valid as long as its map
    // entry does, and entries are never erased.
    WindowState* state(std::string_view label) {
        auto it = windows.find(label);
        return it == windows.end() || !it->second->open ? nullptr : it->second.get();
    }
};

namespace {

// ---------------------------------------------------------------------------------------------
// Posting to the main thread.

struct PostedTask {
    // The work to run, plus the flag it is checked against when it runs.
    std::function<void()> task;
    std::shared_ptr<std::atomic<bool>> accepting;
};

// Runs once: G_SOURCE_REMOVE drops the idle source. The task is skipped if accepting was cleared
// between posting and running, for example by the shell's destructor.
gboolean run_posted(gpointer data) {
    auto* posted = static_cast<PostedTask*>(data);
    if (posted->accepting->load()) {
        posted->task();
    }
    return G_SOURCE_REMOVE;
}

// Destroy notify of the idle source; it frees the PostedTask whether or not its task ran.
void free_posted(gpointer data) {
    delete static_cast<PostedTask*>(data);
}

// False means nothing was queued. True means queued only; the task still does not run if the flag
// is cleared before its turn. The source is added at G_PRIORITY_DEFAULT, not the idle priority
// that g_idle_add uses.
bool post_task(const std::shared_ptr<std::atomic<bool>>& accepting, std::function<void()> task) {
    if (!accepting->load()) {
        return false;
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new PostedTask{std::move(task), accepting},
                    free_posted);
    return true;
}

// ---------------------------------------------------------------------------------------------
// The asset scheme.

void finish_with(WebKitURISchemeRequest* request, std::span<const std::uint8_t> bytes,
                 const std::string& mime, int status, const char* reason,
                 const std::optional<std::string>& policy) {
    // The length is given explicitly, so the served bytes may contain NULs.
    GRef<GInputStream> stream(g_memory_input_stream_new_from_data(
        bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
    GRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(bytes.size())));
    // Status and reason are passed through as given, for example 404 with "Not Found".
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    // A Content-Security-Policy header is added only when the served file carries one; otherwise
    // the header set stays empty.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (policy) {
        soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
    }
    // The response takes over the headers.
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The handler registered for config.asset_scheme. Each request is finished before it returns, with
// either 404 or the file.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    // A zero-length array is not allowed, so kNothing has one element and the span takes none of
    // it: a non-null pointer with size 0.
    static constexpr std::uint8_t kNothing[] = {0};
    const std::span<const std::uint8_t> empty(kNothing, 0);
    GError* error = nullptr;
    // G_URI_FLAGS_ENCODED keeps percent-escapes in the path, so serve receives "/a%20b.js" rather
    // than "/a b.js".
    GUri* uri =
        g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, &error);
    // A URI that cannot be parsed gets the same 404 as a missing file, with no detail.
    if (uri == nullptr) {
        g_clear_error(&error);
        finish_with(request, empty, "text/plain", 404, "Not Found", std::nullopt);
        return;
    }
    const char* host = g_uri_get_host(uri);
    const bool our_host = host != nullptr &&
                          g_ascii_strcasecmp(host, impl->config.asset_host.c_str()) == 0 &&
                          g_uri_get_port(uri) == -1 && g_uri_get_userinfo(uri) == nullptr;
    // The path points into the GUri, so it is copied before the unref.
    const std::string path = g_uri_get_path(uri);
    g_uri_unref(uri);
    std::optional<ServedFile> file;
    if (our_host && impl->config.serve) {
        // An empty path is asked for as "/".
        file = impl->config.serve(path.empty() ? "/" : path);
    }
    // A foreign host, a missing serve callback and a serve that returns nullopt all end in 404.
    if (!file) {
        finish_with(request, empty, "text/plain", 404, "Not Found", std::nullopt);
        return;
    }
    finish_with(request, file->bytes, file->mime, 200, "OK", file->content_security_policy);
}

// ---------------------------------------------------------------------------------------------
// The page bridge.

// One call waiting for its answer. Lives on the main thread; its WebKit objects are released
// there.
struct PendingCall {
    // Takes over one reference each to the reply and the context, both passed in already owned.
    PendingCall(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {}
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    // Releases the reply reference; the context reference is dropped by its GRef.
    ~PendingCall() { webkit_script_message_reply_unref(reply); }

    WebKitScriptMessageReply* reply;
    // Kept so that answer can build the JavaScript string inside the page's own context.
    GRef<JSCContext> context;

    // Success resolves the page's call with a string value; failure rejects it with the error
    // text.
    void answer(const std::expected<std::string, std::string>& result) {
        if (result) {
            GRef<JSCValue> value(jsc_value_new_string(context.get(), result->c_str()));
            webkit_script_message_reply_return_value(reply, value.get());
        } else {
            webkit_script_message_reply_return_error_message(reply, result.error().c_str());
        }
    }
};

// Shared by every copy of a BridgeReply: the first answer is posted to the main thread; if none
// comes, the last copy rejects the call.
class ReplyBox {
  public:
    // Takes raw ownership of the call. answer frees it, either directly on the main thread or
    // inside the posted task.
    ReplyBox(std::unique_ptr<PendingCall> call, std::shared_ptr<std::atomic<bool>> accepting,
             std::thread::id main_thread)
        : call_(call.release()), accepting_(std::move(accepting)), main_thread_(main_thread) {}
    ReplyBox(const ReplyBox&) = delete;
    ReplyBox& operator=(const ReplyBox&) = delete;

    // When the last copy of a BridgeReply goes without answering, the call is rejected. This runs
    // on whichever thread dropped that copy.
    ~ReplyBox() {
        if (!answered_.load()) {
            answer(std::unexpected(std::string("The command ended without an answer.")));
        }
    }

    void answer(std::expected<std::string, std::string> result) {
        // The exchange lets only the first answer through, even when copies answer at the same
        // time on different threads; every later answer is ignored.
        if (answered_.exchange(true)) {
            return;
        }
        PendingCall* call = call_;
        // On the main thread the WebKit objects are used directly; from any other thread the
        // answer is posted.
        if (std::this_thread::get_id() == main_thread_) {
            call->answer(result);
            delete call;
            return;
        }
        // When the loop has stopped the process is ending; the WebKit objects are left as they
        // are rather than released on the wrong thread.
        post_task(accepting_, [call, result = std::move(result)] {
            call->answer(result);
            delete call;
        });
    }

  private:
    PendingCall* call_;
    std::shared_ptr<std::atomic<bool>> accepting_;
    std::thread::id main_thread_;
    std::atomic<bool> answered_{false};
};

// One per window's content manager, carrying the window label into each bridge call; it is freed
// when the signal handler is disconnected.
struct BridgeContext {
    GtkShell::Impl* impl;
    std::string label;
};

// Every path answers through the box, either right away or later through config.invoke, and
// returns TRUE.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* bridge = static_cast<BridgeContext*>(data);
    // An extra reference is taken on both the reply and the message's context, so they outlive
    // this signal emission.
    auto call =
        std::make_unique<PendingCall>(webkit_script_message_reply_ref(reply),
                                      JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))));
    auto box = std::make_shared<ReplyBox>(std::move(call), bridge->impl->accepting,
                                          bridge->impl->main_thread);
    // Copies of this BridgeReply share one box: the page gets one answer, or a rejection once the
    // last copy is gone.
    BridgeReply answer = [box](std::expected<std::string, std::string> result) {
        box->answer(std::move(result));
    };

    // A message that is not an object, such as a bare string, is rejected before any property is
    // read.
    if (!jsc_value_is_object(message)) {
        answer(std::unexpected(std::string("The command call could not be read.")));
        return TRUE;
    }
    // Missing properties become empty strings; the window label comes from the connection, not
    // from the page.
    BridgeCall bridge_call{
        .name = js_string_property(message, "name"),
        .args_json = js_string_property(message, "args"),
        .window_label = bridge->label,
        .sender_url = js_string_property(message, "url"),
    };
    // The relay runs in top frames only; a call that says otherwise did not come from it.
    if (!js_bool_property(message, "top") || bridge_call.sender_url.empty()) {
        // A missing or false "top" property, or an empty url, rejects the call before invoke sees
        // it.
        answer(std::unexpected("Command " + bridge_call.name + " not allowed by ACL"));
        return TRUE;
    }
    // Without args, invoke gets "{}", so it always receives object text. Args the page did send
    // are passed on unchecked.
    if (bridge_call.args_json.empty()) {
        bridge_call.args_json = "{}";
    }
    // With no invoke callback, every command is reported as not found.
    if (!bridge->impl->config.invoke) {
        answer(std::unexpected("Command " + bridge_call.name + " not found"));
        return TRUE;
    }
    // invoke owns the answer from here and may answer on any thread, or drop it; ReplyBox copes
    // with both.
    bridge->impl->config.invoke(std::move(bridge_call), std::move(answer));
    return TRUE;
}

// Destroy notify for the bridge signal's data.
void free_bridge_context(gpointer data, GClosure*) {
    delete static_cast<BridgeContext*>(data);
}

// ---------------------------------------------------------------------------------------------
// Navigation, new windows and downloads.

struct ViewContext {
    // Weak, so connected signals never keep a window state alive. Each connected signal has its
    // own ViewContext, freed by its own destroy notify.
    std::weak_ptr<WindowState> state;
    GtkShell::Impl* impl;
};

void free_view_context(gpointer data, GClosure*) {
    delete static_cast<ViewContext*>(data);
}

// Null once the WindowState is gone; callers then do nothing, or ignore the decision.
std::shared_ptr<WindowState> window_of(gpointer data) {
    return static_cast<ViewContext*>(data)->state.lock();
}

// A response that asks to be saved rather than shown.
bool is_attachment(WebKitURIResponse* response) {
    // A response without HTTP headers is never treated as an attachment.
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    if (headers == nullptr) {
        return false;
    }
    char* disposition = nullptr;
    // The disposition type is compared without regard to case: "Attachment; filename=x" counts,
    // "inline" does not.
    if (!soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) {
        return false;
    }
    const bool attachment =
        disposition != nullptr && g_ascii_strcasecmp(disposition, "attachment") == 0;
    g_free(disposition);
    return attachment;
}

// A null URI, or a window with no navigation handler, is refused.
bool allow_navigation(const WindowState& state, const char* uri) {
    return uri != nullptr && state.handlers.navigation && state.handlers.navigation(uri);
}

// Returning FALSE leaves the decision to WebKit's default; TRUE means it was decided here.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto state = window_of(data);
    // A decision for a window that no longer exists is ignored.
    if (!state) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(navigation);
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            // Loads WebKit performs itself are judged by the web process extension before their
            // request leaves (this decision cannot tell the main frame from a sub-frame), and
            // again at the main frame's response; ignoring an <a download> here would kill it.
            const std::string scheme = scheme_of(uri);
            // Without the extension nothing would judge main-frame requests before they leave:
            // then every load is judged here, frames included.
            if (!state->watched && !allow_navigation(*state, uri)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            if (is_loadable_scheme(scheme) ||
                g_ascii_strcasecmp(
                    scheme.c_str(),
                    static_cast<ViewContext*>(data)->impl->config.asset_scheme.c_str()) == 0) {
                return FALSE;
            }
            if (allow_navigation(*state, uri)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        // The handler gets the target address, and the web view itself never opens a window.
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(navigation);
            const char* uri =
                webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (uri != nullptr && state->handlers.new_window) {
                state->handlers.new_window(uri);
            }
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            // Sub-resources and sub-frame responses are left to WebKit.
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
                return FALSE;
            }
            WebKitURIResponse* response =
                webkit_response_policy_decision_get_response(response_decision);
            // An attachment, or a type the view cannot show, turns into a download instead of a
            // page.
            if (is_attachment(response) ||
                !webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
                // The download handler judges where it came from.
                webkit_policy_decision_download(decision);
                return TRUE;
            }
            // The document is judged by the response URI, which after redirects is the final
            // address rather than the one first requested.
            const char* uri = webkit_uri_response_get_uri(response);
            if (allow_navigation(*state, uri)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        // Any other decision type is left to WebKit's default.
        default:
            return FALSE;
    }
}

// The web process refused a main-frame load before sending it: the navigation handler runs on
// that decision (a hand-off when the URL has an outside target); its answer changes nothing.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    // Once kWatchingMessage arrives, watched is set, and decide-policy stops judging every
    // navigation itself.
    const char* name = webkit_user_message_get_name(message);
    auto state = window_of(data);
    if (name != nullptr && std::string_view(name) == kWatchingMessage) {
        if (state) {
            state->watched = true;
        }
        return TRUE;
    }
    // Any other message name returns FALSE, so the message is not treated as handled here.
    if (name == nullptr || std::string_view(name) != kRefusedLoadMessage) {
        return FALSE;
    }
    GVariant* parameters = webkit_user_message_get_parameters(message);
    // The refused address must arrive as a string variant; anything else is dropped, and the
    // message still counts as handled.
    if (state && parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING) &&
        state->handlers.navigation) {
        (void)state->handlers.navigation(g_variant_get_string(parameters, nullptr));
    }
    return TRUE;
}

// No error page for a load that failed because something else replaced it: a load the web
// process refused (its stand-in address; the page stays), and a load cancelled by a newer one,
// such as the workspace load the watchdog abandons for the start page. Its late failure must
// never cover the page that replaced it.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer) {
    // Returning TRUE stops WebKit's own error page, so a failure at kRefusedLoadUri leaves the
    // current page shown.
    if (failing_uri != nullptr && std::string_view(failing_uri) == kRefusedLoadUri) {
        return TRUE;
    }
    // Cancellation, whether reported by WebKit or by GIO, is silenced the same way. Any other
    // error returns FALSE, and WebKit shows its error page.
    return error != nullptr &&
           (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
}

// Back to the last allowed document: from the history when it is the entry just behind (the page
// comes back as it was when WebKit kept it), else loaded again.
void return_to_allowed(const std::shared_ptr<WindowState>& state) {
    // A closed window, or one where nothing was ever allowed, stays where it stopped.
    if (!state->open || state->last_allowed.empty()) {
        return;
    }
    WebKitBackForwardListItem* back =
        webkit_back_forward_list_get_back_item(webkit_web_view_get_back_forward_list(state->view));
    const char* back_uri = back != nullptr ? webkit_back_forward_list_item_get_uri(back) : nullptr;
    // Compared by exact URI string; any difference leads to a fresh load of last_allowed.
    if (back_uri != nullptr && state->last_allowed == back_uri) {
        webkit_web_view_go_back(state->view);
    } else {
        webkit_web_view_load_uri(state->view, state->last_allowed.c_str());
    }
}

// Every main-frame document is judged again when it commits. Loads that send no request
// (about:blank, blob:) reach the web process's request check never, and this signal is emitted
// for the main frame only, so here is where they are refused: the window goes back.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    // Only at commit does webkit_web_view_get_uri name the document that actually replaced the old
    // one.
    if (event != WEBKIT_LOAD_COMMITTED) {
        return;
    }
    auto state = window_of(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (!state || uri == nullptr) {
        return;
    }
    // An allowed document becomes the new place to return to, and the committed handler hears
    // about it.
    if (allow_navigation(*state, uri)) {
        state->last_allowed = uri;
        if (state->handlers.committed) {
            state->handlers.committed(uri);
        }
        return;
    }
    // The return happens in a later main-loop turn through post_task, after this signal returns.
    // The weak pointer lets a window closed in the meantime be skipped.
    webkit_web_view_stop_loading(view);
    auto* impl = static_cast<ViewContext*>(data)->impl;
    (void)post_task(impl->accepting, [weak = std::weak_ptr<WindowState>(state)] {
        if (auto kept = weak.lock()) {
            return_to_allowed(kept);
        }
    });
}

// Returning null tells WebKit that no view was created; the new_window handler may open a window
// of its own.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto state = window_of(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (state && uri != nullptr && state->handlers.new_window) {
        state->handlers.new_window(uri);
    }
    return nullptr;
}

// The name the server gave the file: the "filename" of its Content-Disposition (libsoup's parser,
// which also decodes "filename*" and keeps only the last path component), else the decoded last
// segment of an http(s) URL's path. A blob or data URL made by the page has no server name: then
// the web view's suggestion is all there is.
std::string server_file_name(WebKitDownload* download, const char* suggested) {
    // With no response, the headers lookup is skipped and an empty scheme sends the code to the
    // suggested-name branch.
    WebKitURIResponse* response = webkit_download_get_response(download);
    SoupMessageHeaders* headers =
        response != nullptr ? webkit_uri_response_get_http_headers(response) : nullptr;
    GHashTable* params = nullptr;
    if (headers != nullptr &&
        soup_message_headers_get_content_disposition(headers, nullptr, &params)) {
        // An empty or missing "filename" falls through to the URL rule.
        const auto* name = static_cast<const char*>(g_hash_table_lookup(params, "filename"));
        std::string found = name != nullptr ? name : "";
        g_hash_table_destroy(params);
        if (!found.empty()) {
            return found;
        }
    }
    const char* uri = response != nullptr ? webkit_uri_response_get_uri(response) : nullptr;
    const std::string scheme = scheme_of(uri);
    // Any scheme other than http or https, including an empty one, gets the web view's suggestion,
    // or "" when there is none.
    if (g_ascii_strcasecmp(scheme.c_str(), "https") != 0 &&
        g_ascii_strcasecmp(scheme.c_str(), "http") != 0) {
        return suggested != nullptr ? suggested : "";
    }
    // An http(s) URL that cannot be parsed gives an empty name, not the suggestion.
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
    if (parsed == nullptr) {
        return {};
    }
    const std::string path = g_uri_get_path(parsed);
    g_uri_unref(parsed);
    // When there is no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is kept.
    // "/files/a%20b.pdf" gives "a%20b.pdf", then "a b.pdf"; a path ending in '/' gives "".
    const std::string segment = path.substr(path.rfind('/') + 1);
    // g_uri_unescape_string returns null for a bad escape such as "%zz", which gives an empty
    // name.
    GText decoded(g_uri_unescape_string(segment.c_str(), nullptr));
    return decoded ? std::string(decoded.get()) : std::string();
}

// The window is found by scanning the open windows for this download's view; each window has its
// own view.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    WebKitWebView* view = webkit_download_get_web_view(download);
    std::shared_ptr<WindowState> state;
    for (auto& [label, candidate] : impl->windows) {
        if (candidate->open && candidate->view == view) {
            state = candidate;
        }
    }
    std::optional<std::filesystem::path> destination;
    // With no window, no download handler, no suggested name, or a missing page or file address,
    // destination stays empty and the download is cancelled.
    if (state && state->handlers.download && suggested_name != nullptr) {
        const char* page = webkit_web_view_get_uri(view);
        const char* file = webkit_uri_request_get_uri(webkit_download_get_request(download));
        if (page != nullptr && file != nullptr) {
            destination = state->handlers.download(
                DownloadRequest{page, file, server_file_name(download, suggested_name)});
        }
    }
    GText destination_uri;
    // A relative path is refused, and so is a path g_filename_to_uri cannot convert; both cancel
    // the download.
    if (destination && destination->is_absolute()) {
        destination_uri.reset(g_filename_to_uri(destination->c_str(), nullptr, nullptr));
    }
    if (!destination_uri) {
        webkit_download_cancel(download);
        return TRUE;
    }
    // With overwrite off, a file already at the destination makes the download fail instead of
    // being replaced.
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, destination_uri.get());
    return TRUE;
}

// Connected for each download as it starts; the Impl travels along to on_decide_destination.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

// The open check makes a second destroy emission do nothing.
void on_window_destroyed(GtkWidget*, gpointer data) {
    auto state = window_of(data);
    if (!state || !state->open) {
        return;
    }
    state->open = false;
    // The widgets are going away, so their pointers are cleared; Impl::state already hides this
    // window because open is false.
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
    // Only a running loop is stopped; a window destroyed before run or after it returns ends
    // nothing.
    if (gtk_main_level() > 0) {
        gtk_main_quit();
    }
}

// ---------------------------------------------------------------------------------------------

GList* load_icons(const std::vector<IconImage>& icons) {
    // An icon that fails to decode is skipped. The list takes its own reference to each pixbuf,
    // because the loader's reference goes with the loader.
    GList* list = nullptr;
    for (const auto& icon : icons) {
        GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
        if (!loader) {
            continue;
        }
        const bool written =
            gdk_pixbuf_loader_write(loader.get(), icon.png.data(), icon.png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader.get(), nullptr);
        GdkPixbuf* pixbuf = written ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
        if (pixbuf != nullptr) {
            list = g_list_append(list, g_object_ref(pixbuf));
        }
    }
    return list;
}

// The identifier `set_application_id` named the program by; empty until then.
std::string& application_id() {
    // A function-local static, so it exists before any caller needs it, whatever the order in
    // which globals start.
    static std::string id;
    return id;
}

// Opens the display. GTK's start-up sets the window class from the program name, capitalised:
// the class is named again after it.
bool init_gtk() {
    // False when no display can be opened.
    if (!gtk_init_check(nullptr, nullptr)) {
        return false;
    }
    if (!application_id().empty()) {
        gdk_set_program_class(application_id().c_str());
    }
    return true;
}

void on_initialize_web_process(WebKitWebContext* context, gpointer data) {
    auto* impl = static_cast<GtkShell::Impl*>(data);
    // The floating variant is taken by WebKit and handed to the extension as its initialisation
    // data: the string config.web_process_data.
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new_string(impl->config.web_process_data.c_str()));
}

// The web context of every window: its data folder, the asset scheme, the web process extension
// and downloads.
std::expected<void, std::string> make_web_context(GtkShell::Impl* impl,
                                                  const std::filesystem::path& folder_path) {
    // Creates the folder and its parents with mode 0700; a folder that already exists is accepted.
    const std::string folder = folder_path.string();
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
        return std::unexpected("web view data folder");
    }
    // Data and cache share the same folder.
    impl->data_manager.reset(webkit_website_data_manager_new(
        "base-data-directory", folder.c_str(), "base-cache-directory", folder.c_str(), nullptr));
    if (!impl->data_manager) {
        return std::unexpected("web view data manager");
    }
    // Cookies persist in an SQLite file inside the data folder.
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
    // The scheme handler gets the Impl as its data with no destroy notify; the context is a member
    // of that Impl.
    webkit_web_context_register_uri_scheme(impl->context.get(), impl->config.asset_scheme.c_str(),
                                           serve_asset, impl, nullptr);
    g_signal_connect(impl->context.get(), "download-started", G_CALLBACK(on_download_started),
                     impl);
    return {};
}

}  // namespace

// -------------------------------------------------------------------------------------------------

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    // Links the Impl back to the shell object that owns it.
    impl_->owner = this;
}

// The flag is cleared first, so tasks still queued, and answers ReplyBox posts from now on, do
// nothing. Then every open window is destroyed, which runs on_window_destroyed for each.
GtkShell::~GtkShell() {
    impl_->accepting->store(false);
    for (auto& [label, state] : impl_->windows) {
        if (state->open && state->window != nullptr) {
            gtk_widget_destroy(state->window);
        }
    }
}

// Opens GTK, but makes no web context or window yet; those come with the first create_window. The
// thread recorded here is the one is_current and ReplyBox compare against.
std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::start(ShellConfig config) {
    if (!init_gtk()) {
        return std::unexpected("no display");
    }
    auto impl = std::make_unique<Impl>();
    impl->config = std::move(config);
    impl->main_thread = std::this_thread::get_id();
    impl->icon_list = load_icons(impl->config.icons);
    return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

std::expected<std::shared_ptr<ShellWindow>, std::string> GtkShell::create_window(
    WindowOptions options) {
    // Labels are unique for the shell's whole life, including those of closed windows.
    if (impl_->windows.contains(options.label)) {
        return std::unexpected("a window with this label exists");
    }
    // The context is made once, from the first window's data_folder; later windows' folders are
    // not used. A failure leaves context null, so the next call tries again.
    if (!impl_->context) {
        if (auto made = make_web_context(impl_.get(), options.data_folder); !made) {
            return std::unexpected(std::move(made.error()));
        }
    }
    auto state = std::make_shared<WindowState>();
    state->label = options.label;
    state->handlers = std::move(options.handlers);

    // Its reference is dropped once the view holds it, or at once when registration fails.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string handler(kBridgeHandlerName);
    const std::string world(kBridgeWorldName);
    // The handler lives in the named script world, so only scripts in that world, the relay among
    // them, can post to it.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, handler.c_str(), world.c_str())) {
        g_object_unref(content);
        return std::unexpected("bridge handler");
    }
    // The detailed signal name limits this connection to messages for this handler.
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_bridge_message),
                          new BridgeContext{impl_.get(), options.label}, free_bridge_context,
                          GConnectFlags(0));

    // Each script goes into the top frame only, at document start. Given a world, it runs there;
    // otherwise it runs in the page's own world.
    auto add_script = [content](const std::string& source, const char* in_world) {
        WebKitUserScript* script =
            in_world != nullptr
                ? webkit_user_script_new_for_world(
                      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, in_world, nullptr, nullptr)
                : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                         nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    };
    // Scripts run in the order they are added: the relay, then the page script, then each init
    // script in turn.
    add_script(impl_->config.bridge_relay_script, world.c_str());
    add_script(impl_->config.bridge_page_script, nullptr);
    for (const auto& source : options.init_scripts) {
        add_script(source, nullptr);
    }

    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context.get(),
                                     "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Page scripts cannot open windows unless the user acted first.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    // Only a minimum size is hinted; the default size comes from width and height.
    GdkGeometry geometry{};
    geometry.min_width = options.min_width;
    geometry.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (impl_->icon_list != nullptr) {
        gtk_window_set_icon_list(GTK_WINDOW(window), impl_->icon_list);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    state->window = window;
    state->view = view;

    // Each signal gets its own ViewContext, freed by its own destroy notify, so none outlives its
    // connection.
    g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy),
                          new ViewContext{state, impl_.get()}, free_view_context, GConnectFlags(0));
    g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_user_message),
                          new ViewContext{state, impl_.get()}, free_view_context, GConnectFlags(0));
    // Needs no window data; it looks only at the URI and the error.
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed),
                          new ViewContext{state, impl_.get()}, free_view_context, GConnectFlags(0));
    g_signal_connect_data(view, "create", G_CALLBACK(on_create),
                          new ViewContext{state, impl_.get()}, free_view_context, GConnectFlags(0));
    g_signal_connect_data(window, "destroy", G_CALLBACK(on_window_destroyed),
                          new ViewContext{state, impl_.get()}, free_view_context, GConnectFlags(0));

    // The window is registered before its first load. insert_or_assign replaces any earlier handle
    // under this label.
    impl_->windows.emplace(options.label, state);
    auto handle = std::make_shared<ShellWindow>(*this, options.label);
    impl_->handles.insert_or_assign(options.label, handle);
    if (options.visible) {
        gtk_widget_show(window);
    }
    // The first page goes through the same policy and commit checks as any later load.
    webkit_web_view_load_uri(view, options.first_url.c_str());
    return handle;
}

// Null for an unknown label or a closed window, even though the handle is still stored.
std::shared_ptr<ShellWindow> GtkShell::find_window(std::string_view label) {
    if (impl_->state(label) == nullptr) {
        return nullptr;
    }
    auto it = impl_->handles.find(label);
    return it == impl_->handles.end() ? nullptr : it->second;
}

// With no open window, the loop is never entered and accepting is cleared at once.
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
            // G_SOURCE_CONTINUE keeps the signal source installed, so a repeated signal is still
            // caught; both sources are removed once the loop ends.
            return G_SOURCE_CONTINUE;
        };
        const guint term = g_unix_signal_add(SIGTERM, stop, nullptr);
        const guint interrupt = g_unix_signal_add(SIGINT, stop, nullptr);
        gtk_main();
        g_source_remove(term);
        g_source_remove(interrupt);
    }
    // After the loop ends, posts are refused and tasks still queued are skipped.
    impl_->accepting->store(false);
}

// Does nothing outside the running loop.
void GtkShell::quit() {
    if (gtk_main_level() > 0) {
        gtk_main_quit();
    }
}

// Returns false once run has returned or the shell has been destroyed.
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

// Any call error other than a timeout is reported as a closed window.
core::WindowError from_call(core::MainCallError error) {
    return error == core::MainCallError::timed_out ? core::WindowError::timed_out
                                                   : core::WindowError::closed;
}

}  // namespace

ShellWindow::ShellWindow(GtkShell& shell, std::string label)
    : shell_(shell), label_(std::move(label)) {}

std::string ShellWindow::label() const {
    return label_;
}

bool ShellWindow::is_open() const {
    // Reads the window map directly on the calling thread, without moving to the main thread.
    return shell_.impl_->state(label_) != nullptr;
}

std::expected<std::string, core::WindowError> ShellWindow::url() {
    // The lookup and the WebKit call run on the main thread; a failure of the call itself maps
    // through from_call.
    auto result =
        core::invoke_on_main(shell_, [this]() -> std::expected<std::string, core::WindowError> {
            WindowState* state = shell_.impl_->state(label_);
            if (state == nullptr) {
                return std::unexpected(closed());
            }
            // Null before the view has any address, which is reported as failed rather than
            // closed.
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

void cookies_ready(GObject* source, GAsyncResult* result, gpointer data) {
    // The reply is owned here and called exactly once on each path.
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
    // Copies the name, value, secure flag and HttpOnly flag of each cookie, then frees the list
    // together with its cookies.
    for (GList* item = list; item != nullptr; item = item->next) {
        auto* cookie = static_cast<SoupCookie*>(item->data);
        cookies.push_back(core::Cookie{soup_cookie_get_name(cookie), soup_cookie_get_value(cookie),
                                       soup_cookie_get_secure(cookie) != FALSE,
                                       soup_cookie_get_http_only(cookie) != FALSE});
    }
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    (*reply)(std::move(cookies));
}

using ScriptResult = std::expected<void, core::WindowError>;
using ScriptReply = core::MainReply<ScriptResult>;

// The script's value is thrown away; only success or failure is reported.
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
            // Asks the view's data manager, the one the shared context was built with, for the
            // cookies that apply to the target URL.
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
            // The length is passed, so the script may contain NULs. With no world given, it runs
            // in the page's world.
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

// Copies the label and runs the action on the main thread against the live state; a closed window
// never reaches the action.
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
    // Navigation started here still passes the policy and commit checks.
    return on_window(shell_, *shell_.impl_, label_, [target = std::string(url)](WindowState& s) {
        webkit_web_view_load_uri(s.view, target.c_str());
    });
}

std::expected<void, core::WindowError> ShellWindow::show() {
    // Shows a window that was created hidden.
    return on_window(shell_, *shell_.impl_, label_,
                     [](WindowState& s) { gtk_widget_show(s.window); });
}

std::expected<void, core::WindowError> ShellWindow::unminimize() {
    // Restores a minimised window.
    return on_window(shell_, *shell_.impl_, label_,
                     [](WindowState& s) { gtk_window_deiconify(GTK_WINDOW(s.window)); });
}

std::expected<void, core::WindowError> ShellWindow::focus() {
    return on_window(shell_, *shell_.impl_, label_, [](WindowState& s) {
        // Raises and activates the window, then gives keyboard focus to the web view inside it.
        gtk_window_present(GTK_WINDOW(s.window));
        gtk_widget_grab_focus(GTK_WIDGET(s.view));
    });
}

// -------------------------------------------------------------------------------------------------

void set_application_id(const std::string& id) {
    // Stored for init_gtk, which renames the window class after GTK starts; g_set_prgname names
    // the program for GLib and GTK.
    application_id() = id;
    g_set_prgname(id.c_str());
}

// Works without a shell. Without a display, the message goes to stderr as "caption: text".
void show_error_box(const std::string& caption, const std::string& text) {
    if (!init_gtk()) {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        return;
    }
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
    // Blocks until the user closes the box.
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    // Runs pending events so the destroyed dialog actually disappears before this returns.
    while (gtk_events_pending()) {
        gtk_main_iteration();
    }
}

}  // namespace bv::platform
