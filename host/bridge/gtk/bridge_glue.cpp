#include "host/bridge/gtk/bridge_glue.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <mutex>

#include "host/bridge/bridge_script.hpp"
#include "host/bridge/channel.hpp"

namespace talvorin::bridge::gtk {
namespace {

// Set once the event loop has ended: nothing may reach WebKit after that.
std::atomic<bool> main_deliveries_closed = false;

// Everything attach_bridge sets up for one view; lives as long as the view.
struct Attachment {
  BridgeHost* host = nullptr;
  std::string origin;
  std::string window_label;
  WebKitUserContentManager* manager = nullptr;  // owned by the view
  WebKitUserScript* script = nullptr;           // the page script, replaced when the token changes
  GWeakRef view;
  // Counts committed page loads, so that a channel never reaches a later page.
  std::atomic<uint64_t> page = 0;

  ~Attachment() {
    if (script) webkit_user_script_unref(script);
    g_weak_ref_clear(&view);
  }
};

void install_world_script(Attachment& attachment) {
  const std::string source = bridge_world_script(attachment.host->key(), attachment.origin);
  const std::string pattern = attachment.origin + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new_for_world(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(attachment.manager, script);
  webkit_user_script_unref(script);
}

void install_script(Attachment& attachment, const CredentialSnapshot& credentials) {
  const std::string source = bridge_page_script(attachment.origin, credentials);
  const std::string pattern = attachment.origin + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  if (attachment.script) {
    webkit_user_content_manager_remove_script(attachment.manager, attachment.script);
    webkit_user_script_unref(attachment.script);
  }
  webkit_user_content_manager_add_script(attachment.manager, script);
  attachment.script = script;
}

// Answers one page call. The WebKit objects are touched on the main thread only.
class ScriptReply final : public Reply {
 public:
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}

  ~ScriptReply() override {
    post_to_main([reply = reply_, context = context_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  void settle(Outcome outcome) override {
    if (answered_.exchange(true)) return;
    std::string text =
        outcome ? reply_success(outcome.value()) : reply_failure(outcome.error().message);
    webkit_script_message_reply_ref(reply_);
    g_object_ref(context_);
    post_to_main([reply = reply_, context = context_, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_ = false;
};

Result<std::shared_ptr<ChannelSender>> open_channel(const std::shared_ptr<Attachment>& attachment,
                                                    const Json& argument) {
  const auto id = channel_id(argument);
  if (!id) return fail("invalid channel argument: expected {\"__talvorinChannel\": id}");
  const uint64_t page = attachment->page.load();
  std::weak_ptr<Attachment> weak = attachment;
  return std::shared_ptr<ChannelSender>(
      std::make_shared<IndexedChannelSender>([weak, page, id = *id](Json payload) {
        post_to_main([weak, page, script = channel_delivery_script(id, payload)] {
          const auto attachment = weak.lock();
          if (!attachment || attachment->page.load() != page) return;
          auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&attachment->view));
          if (!view) return;
          webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                              nullptr, nullptr);
          g_object_unref(view);
        });
      }));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  const auto& attachment = *static_cast<std::shared_ptr<Attachment>*>(data);
  auto answer = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));

  std::string page_origin;
  if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&attachment->view))) {
    if (const char* uri = webkit_web_view_get_uri(view)) page_origin = origin_of(uri).value_or("");
    g_object_unref(view);
  }
  if (!jsc_value_is_string(value)) {
    answer->reject("malformed bridge message");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  auto message = parse_page_message(text);
  g_free(text);
  if (!message) {
    answer->reject(message.error().message);
    return TRUE;
  }
  // The calling frame must be the top frame of the page now shown, and is
  // checked under its own origin; any other frame is checked as no origin.
  std::string origin;
  if (message->top_frame && message->frame_origin == page_origin) origin = page_origin;
  std::weak_ptr<Attachment> weak = attachment;
  attachment->host->dispatcher().dispatch(
      Invocation{std::move(message->key), attachment->window_label, std::move(origin),
                 std::move(message->command), std::move(message->args), answer,
                 [weak](const Json& argument) -> Result<std::shared_ptr<ChannelSender>> {
                   const auto alive = weak.lock();
                   if (!alive) return fail("the page is gone");
                   return open_channel(alive, argument);
                 }});
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) ++(*static_cast<std::shared_ptr<Attachment>*>(data))->page;
}

void delete_attachment(gpointer data, GClosure*) {
  delete static_cast<std::shared_ptr<Attachment>*>(data);
}

}  // namespace

// A task from another thread is always queued, never run at once: GLib would
// otherwise run it on the calling thread whenever no loop holds the context,
// as after the loop has ended.
void post_to_main(std::function<void()> task) {
  if (main_deliveries_closed) return;
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    task();
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        if (!main_deliveries_closed) (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, main);
  g_source_unref(source);
}

void close_main_deliveries() { main_deliveries_closed = true; }

void attach_bridge(WebKitWebView* view, BridgeHost& host, std::string page_origin,
                   std::string window_label) {
  auto attachment = std::make_shared<Attachment>();
  attachment->host = &host;
  attachment->origin = std::move(page_origin);
  attachment->window_label = std::move(window_label);
  attachment->manager = webkit_web_view_get_user_content_manager(view);
  g_weak_ref_init(&attachment->view, view);

  install_world_script(*attachment);
  install_script(*attachment, host.credentials().snapshot());
  std::weak_ptr<Attachment> weak = attachment;
  host.credentials().add_listener([weak](const CredentialSnapshot& now) {
    post_to_main([weak, now] {
      if (const auto alive = weak.lock()) install_script(*alive, now);
    });
  });

  webkit_user_content_manager_register_script_message_handler_with_reply(
      attachment->manager, kMessageHandler, kBridgeWorld);
  const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  // The manager and the view each hold a reference to the attachment.
  g_signal_connect_data(attachment->manager, signal.c_str(), G_CALLBACK(on_message),
                        new std::shared_ptr<Attachment>(attachment), delete_attachment,
                        GConnectFlags(0));
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed),
                        new std::shared_ptr<Attachment>(attachment), delete_attachment,
                        GConnectFlags(0));
}

}  // namespace talvorin::bridge::gtk
