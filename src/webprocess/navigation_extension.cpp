// The web process extension of the main window: it applies the window's navigation rule to every
// load of the main frame before its request is sent, whatever started it (a link, a form, a
// script, a meta refresh, a redirect, history or a reload) and whatever its scheme.
//
// Why here: the program's navigation decision (the web view's "decide-policy") does not say
// whether a load is for the main frame or a sub-frame, and the response decision that does comes
// after the request has left. The web process's "send-request" signal runs before every request
// is handed to the network and may change it; what it lacks is the frame, and the main-frame test
// below supplies it. It was measured on WebKitGTK 2.50 (API 4.1) against loopback servers:
//
// - The page's URI follows the main frame's provisional load: WebKit sets it when the main
//   frame's load starts, before the first request of that load is sent, so that request's URI
//   equals the page URI. Seen for a link, a form POST, location.href, location.replace, a meta
//   refresh and top.location set from a cross-origin iframe.
// - A redirect of the main frame's load is sent before the page URI moves on: then the redirect
//   response's URI equals the page URI (still the URL that answered with the redirect).
// - WebKit marks the requests of top-level documents with "Sec-Fetch-Dest: document" ("iframe"
//   for sub-frames, "empty" for fetches); a page cannot set a "Sec-" header itself. This is a
//   second, independent sign.
// A request is judged as the main frame's when either sign holds. A sub-resource whose URL equals
// the page URI is judged too; that can only refuse what the rule refuses for the page itself.
//
// The rule is the program's own (`judge_navigation`, the pure half of the core's navigation
// handler), linked from the same source; nothing here decides anything of its own. A refused load
// is redirected to an address no scheme handler serves, so it fails before anything is sent and
// the shown page stays; the window is told, and the program runs the hand-off from there.
//
// Loads that send no request at all (about:blank, blob:) never reach this signal; the program
// catches them at the main frame's commit, which its load signal reports for the main frame only.
#include <webkit2/webkit-web-extension.h>

#include <string>
#include <string_view>

#include "core/navigation_policy.hpp"
#include "platform/shell/web_process_protocol.hpp"

#ifdef BV_TEST_HOOKS
#include "shell/program_hooks.hpp"
#endif

namespace {

#ifdef BV_TEST_HOOKS
// The test program's stand-in workspace origin, from the program's initialization data.
std::string test_workspace_origin;
#endif

bool same(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::string_view(a) == std::string_view(b);
}

bool is_main_frame_load(WebKitWebPage* page, WebKitURIRequest* request,
                        WebKitURIResponse* redirected) {
    const char* page_uri = webkit_web_page_get_uri(page);
    const char* asked = redirected != nullptr ? webkit_uri_response_get_uri(redirected)
                                              : webkit_uri_request_get_uri(request);
    if (same(asked, page_uri)) {
        return true;
    }
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    const char* destination =
        headers != nullptr ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
    return destination != nullptr && g_ascii_strcasecmp(destination, "document") == 0;
}

bool may_load(const char* uri) {
#ifdef BV_TEST_HOOKS
    if (!test_workspace_origin.empty() && bv::test::is_under_origin(uri, test_workspace_origin)) {
        return true;
    }
#endif
    return bv::core::judge_navigation(uri).kind == bv::core::NavigationVerdict::Kind::load;
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request,
                         WebKitURIResponse* redirected, gpointer) {
    if (!is_main_frame_load(page, request, redirected)) {
        return FALSE;
    }
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri != nullptr && may_load(uri)) {
        return FALSE;
    }
    const std::string asked = uri != nullptr ? uri : "";
    // Cancelling the request outright makes WebKit commit an empty document in its place; a
    // load of an address nothing serves fails instead and keeps the page that is shown.
    webkit_uri_request_set_uri(request, std::string(bv::platform::kRefusedLoadUri).c_str());
    const std::string name(bv::platform::kRefusedLoadMessage);
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(name.c_str(), g_variant_new_string(asked.c_str())), nullptr,
        nullptr, nullptr);
    return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
    const std::string name(bv::platform::kWatchingMessage);
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(name.c_str(), nullptr),
                                         nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) {
#ifdef BV_TEST_HOOKS
    if (data != nullptr &&
        g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING)) {
        test_workspace_origin = g_variant_get_string(const_cast<GVariant*>(data), nullptr);
    }
#else
    (void)data;
#endif
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
