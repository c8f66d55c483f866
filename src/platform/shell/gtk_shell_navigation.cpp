// A window's navigation, new windows and downloads: main-frame loads judged by the window's
// navigation handler (with the web process extension's refusals and each commit), new-window
// requests handed to it without a window, and downloads saved where its download handler says.
#include "platform/shell/gtk_shell_internals.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/web_process_protocol.hpp"

namespace bv::platform::detail {
namespace {

// Schemes the web view loads itself; a main-frame navigation to any other scheme (mailto, tel,
// ...) is decided before WebKit tries to load it.
bool is_loadable_scheme(std::string_view scheme) {
    for (std::string_view s : {"http", "https", "blob", "data", "about", "file"}) {
        if (g_ascii_strcasecmp(std::string(scheme).c_str(), std::string(s).c_str()) == 0) {
            return true;
        }
    }
    return false;
}

std::string scheme_of(const char* uri) {
    GText scheme(g_uri_parse_scheme(uri != nullptr ? uri : ""));
    return scheme ? std::string(scheme.get()) : std::string();
}

// A response that asks to be saved rather than shown.
bool is_attachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    if (headers == nullptr) {
        return false;
    }
    char* disposition = nullptr;
    if (!soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) {
        return false;
    }
    const bool attachment =
        disposition != nullptr && g_ascii_strcasecmp(disposition, "attachment") == 0;
    g_free(disposition);
    return attachment;
}

bool allow_navigation(const WindowState& state, const char* uri) {
    return uri != nullptr && state.handlers.navigation && state.handlers.navigation(uri);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto state = window_of(data);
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
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
                return FALSE;
            }
            WebKitURIResponse* response =
                webkit_response_policy_decision_get_response(response_decision);
            if (is_attachment(response) ||
                !webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
                // The download handler judges where it came from.
                webkit_policy_decision_download(decision);
                return TRUE;
            }
            const char* uri = webkit_uri_response_get_uri(response);
            if (allow_navigation(*state, uri)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        default:
            return FALSE;
    }
}

// The web process refused a main-frame load before sending it: the navigation handler runs on
// that decision (a hand-off when the URL has an outside target); its answer changes nothing.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    const char* name = webkit_user_message_get_name(message);
    auto state = window_of(data);
    if (name != nullptr && std::string_view(name) == kWatchingMessage) {
        if (state) {
            state->watched = true;
        }
        return TRUE;
    }
    if (name == nullptr || std::string_view(name) != kRefusedLoadMessage) {
        return FALSE;
    }
    GVariant* parameters = webkit_user_message_get_parameters(message);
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
    if (failing_uri != nullptr && std::string_view(failing_uri) == kRefusedLoadUri) {
        return TRUE;
    }
    return error != nullptr &&
           (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
            g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
}

// Back to the last allowed document: from the history when it is the entry just behind (the page
// comes back as it was when WebKit kept it), else loaded again.
void return_to_allowed(const std::shared_ptr<WindowState>& state) {
    if (!state->open || state->last_allowed.empty()) {
        return;
    }
    WebKitBackForwardListItem* back =
        webkit_back_forward_list_get_back_item(webkit_web_view_get_back_forward_list(state->view));
    const char* back_uri = back != nullptr ? webkit_back_forward_list_item_get_uri(back) : nullptr;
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
    if (event != WEBKIT_LOAD_COMMITTED) {
        return;
    }
    auto state = window_of(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (!state || uri == nullptr) {
        return;
    }
    if (allow_navigation(*state, uri)) {
        state->last_allowed = uri;
        if (state->handlers.committed) {
            state->handlers.committed(uri);
        }
        return;
    }
    webkit_web_view_stop_loading(view);
    auto* impl = static_cast<ViewContext*>(data)->impl;
    (void)post_task(impl->accepting, [weak = std::weak_ptr<WindowState>(state)] {
        if (auto kept = weak.lock()) {
            return_to_allowed(kept);
        }
    });
}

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
    WebKitURIResponse* response = webkit_download_get_response(download);
    SoupMessageHeaders* headers =
        response != nullptr ? webkit_uri_response_get_http_headers(response) : nullptr;
    GHashTable* params = nullptr;
    if (headers != nullptr &&
        soup_message_headers_get_content_disposition(headers, nullptr, &params)) {
        const auto* name = static_cast<const char*>(g_hash_table_lookup(params, "filename"));
        std::string found = name != nullptr ? name : "";
        g_hash_table_destroy(params);
        if (!found.empty()) {
            return found;
        }
    }
    const char* uri = response != nullptr ? webkit_uri_response_get_uri(response) : nullptr;
    const std::string scheme = scheme_of(uri);
    if (g_ascii_strcasecmp(scheme.c_str(), "https") != 0 &&
        g_ascii_strcasecmp(scheme.c_str(), "http") != 0) {
        return suggested != nullptr ? suggested : "";
    }
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
    if (parsed == nullptr) {
        return {};
    }
    const std::string path = g_uri_get_path(parsed);
    g_uri_unref(parsed);
    const std::string segment = path.substr(path.rfind('/') + 1);
    GText decoded(g_uri_unescape_string(segment.c_str(), nullptr));
    return decoded ? std::string(decoded.get()) : std::string();
}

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
    if (state && state->handlers.download && suggested_name != nullptr) {
        const char* page = webkit_web_view_get_uri(view);
        const char* file = webkit_uri_request_get_uri(webkit_download_get_request(download));
        if (page != nullptr && file != nullptr) {
            destination = state->handlers.download(
                DownloadRequest{page, file, server_file_name(download, suggested_name)});
        }
    }
    GText destination_uri;
    if (destination && destination->is_absolute()) {
        destination_uri.reset(g_filename_to_uri(destination->c_str(), nullptr, nullptr));
    }
    if (!destination_uri) {
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, destination_uri.get());
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

}  // namespace

void watch_navigation(GtkShell::Impl& impl, const std::shared_ptr<WindowState>& state) {
    WebKitWebView* view = state->view;
    g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy),
                          new ViewContext{state, &impl}, free_view_context, GConnectFlags(0));
    g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_user_message),
                          new ViewContext{state, &impl}, free_view_context, GConnectFlags(0));
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed),
                          new ViewContext{state, &impl}, free_view_context, GConnectFlags(0));
    g_signal_connect_data(view, "create", G_CALLBACK(on_create), new ViewContext{state, &impl},
                          free_view_context, GConnectFlags(0));
}

void watch_downloads(GtkShell::Impl& impl) {
    g_signal_connect(impl.context.get(), "download-started", G_CALLBACK(on_download_started),
                     &impl);
}

}  // namespace bv::platform::detail
