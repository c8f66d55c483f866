// The page bridge: page calls arrive through a message handler in a private script world, reach
// the shell's invoke handler once, and are answered once, from whichever thread answers.
#include "platform/shell/gtk_shell_internals.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "platform/shell/gtk_shell.hpp"

namespace bv::platform::detail {
namespace {

// The whole string as UTF-8 bytes: a NUL inside it is kept, so that exact matching sees the name
// the page sent rather than the part before the NUL.
std::string js_string_property(JSCValue* object, const char* name) {
    GRef<JSCValue> value(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_string(value.get())) {
        return {};
    }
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

bool js_bool_property(JSCValue* object, const char* name) {
    GRef<JSCValue> value(jsc_value_object_get_property(object, name));
    return value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
}

// One call waiting for its answer. Lives on the main thread; its WebKit objects are released
// there.
struct PendingCall {
    PendingCall(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {}
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    ~PendingCall() { webkit_script_message_reply_unref(reply); }

    WebKitScriptMessageReply* reply;
    GRef<JSCContext> context;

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
    ReplyBox(std::unique_ptr<PendingCall> call, std::shared_ptr<std::atomic<bool>> accepting,
             std::thread::id main_thread)
        : call_(call.release()), accepting_(std::move(accepting)), main_thread_(main_thread) {}
    ReplyBox(const ReplyBox&) = delete;
    ReplyBox& operator=(const ReplyBox&) = delete;

    ~ReplyBox() {
        if (!answered_.load()) {
            answer(std::unexpected(std::string("The command ended without an answer.")));
        }
    }

    void answer(std::expected<std::string, std::string> result) {
        if (answered_.exchange(true)) {
            return;
        }
        PendingCall* call = call_;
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

struct BridgeContext {
    GtkShell::Impl* impl;
    std::string label;
};

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* bridge = static_cast<BridgeContext*>(data);
    auto call =
        std::make_unique<PendingCall>(webkit_script_message_reply_ref(reply),
                                      JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))));
    auto box = std::make_shared<ReplyBox>(std::move(call), bridge->impl->accepting,
                                          bridge->impl->main_thread);
    BridgeReply answer = [box](std::expected<std::string, std::string> result) {
        box->answer(std::move(result));
    };

    if (!jsc_value_is_object(message)) {
        answer(std::unexpected(std::string("The command call could not be read.")));
        return TRUE;
    }
    BridgeCall bridge_call{
        .name = js_string_property(message, "name"),
        .args_json = js_string_property(message, "args"),
        .window_label = bridge->label,
        .sender_url = js_string_property(message, "url"),
    };
    // The relay runs in top frames only; a call that says otherwise did not come from it.
    if (!js_bool_property(message, "top") || bridge_call.sender_url.empty()) {
        answer(std::unexpected("Command " + bridge_call.name + " not allowed by ACL"));
        return TRUE;
    }
    if (bridge_call.args_json.empty()) {
        bridge_call.args_json = "{}";
    }
    if (!bridge->impl->config.invoke) {
        answer(std::unexpected("Command " + bridge_call.name + " not found"));
        return TRUE;
    }
    bridge->impl->config.invoke(std::move(bridge_call), std::move(answer));
    return TRUE;
}

void free_bridge_context(gpointer data, GClosure*) {
    delete static_cast<BridgeContext*>(data);
}

}  // namespace

std::expected<void, std::string> attach_bridge(GtkShell::Impl& impl,
                                               WebKitUserContentManager* content,
                                               const std::string& label) {
    const std::string handler(kBridgeHandlerName);
    const std::string world(kBridgeWorldName);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content, handler.c_str(), world.c_str())) {
        return std::unexpected("bridge handler");
    }
    const std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_bridge_message),
                          new BridgeContext{&impl, label}, free_bridge_context, GConnectFlags(0));
    add_top_frame_script(content, impl.config.bridge_relay_script, world.c_str());
    add_top_frame_script(content, impl.config.bridge_page_script, nullptr);
    return {};
}

}  // namespace bv::platform::detail
