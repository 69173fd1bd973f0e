#include "host/bridge/gtk/bridge_glue.hpp"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "host/bridge/bridge_script.hpp"
#include "host/bridge/channel.hpp"
#include "host/bridge/delivery_queue.hpp"
#include "host/startup_trace.hpp"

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
  // Shared with the channels and answers that feed it, which may outlive this.
  std::shared_ptr<DeliveryQueue> deliveries = std::make_shared<DeliveryQueue>();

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

void arrange(const std::weak_ptr<Attachment>& attachment, DeliveryQueue::Wake wake);

// Runs on the main loop only.
void deliver_frame(Attachment& attachment, const std::weak_ptr<Attachment>& weak) {
  auto frame = attachment.deliveries->take_frame();
  for (auto& answer : frame.leading) answer();
  const uint64_t page = attachment.page.load();
  std::erase_if(frame.batch, [page](const ChannelDelivery& one) { return one.page != page; });
  if (!frame.batch.empty()) {
    if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&attachment.view))) {
      const std::string script = channel_batch_script(frame.batch);
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
      g_object_unref(view);
    }
  }
  // After the script, on the same connection to the web process, so the page
  // has the batch before it sees these answers.
  for (auto& answer : frame.trailing) answer();
  arrange(weak, frame.next);
}

// Schedules the main loop's part of a wake; callable from any thread.
void arrange(const std::weak_ptr<Attachment>& attachment, DeliveryQueue::Wake wake) {
  if (wake.kind == DeliveryQueue::Wake::kNothing || main_deliveries_closed) return;
  const bool frame = wake.kind == DeliveryQueue::Wake::kFrame;
  // An answer given on the main loop itself goes at once, as the call came.
  if (!frame && g_main_context_is_owner(g_main_context_default())) {
    if (const auto alive = attachment.lock()) {
      for (auto& answer : alive->deliveries->take_answers()) answer();
    }
    return;
  }
  // A timer rather than the view's frame clock: the clock stops while the
  // window is hidden, and deliveries must not.
  const auto delay_ms =
      static_cast<guint>(std::chrono::ceil<std::chrono::milliseconds>(wake.delay).count());
  GSource* source = frame && delay_ms > 0 ? g_timeout_source_new(delay_ms) : g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  struct Task {
    std::weak_ptr<Attachment> attachment;
    bool frame;
  };
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        const auto& task = *static_cast<Task*>(data);
        if (main_deliveries_closed) return G_SOURCE_REMOVE;
        const auto alive = task.attachment.lock();
        if (!alive) return G_SOURCE_REMOVE;
        if (task.frame) {
          deliver_frame(*alive, task.attachment);
        } else {
          for (auto& answer : alive->deliveries->take_answers()) answer();
        }
        return G_SOURCE_REMOVE;
      },
      new Task{attachment, frame}, [](gpointer data) { delete static_cast<Task*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

// Answers one page call, in turn with the page's channel payloads. The WebKit
// objects are touched on the main thread only.
class ScriptReply final : public Reply, public std::enable_shared_from_this<ScriptReply> {
 public:
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context,
              std::weak_ptr<Attachment> attachment, std::weak_ptr<DeliveryQueue> deliveries)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        attachment_(std::move(attachment)),
        deliveries_(std::move(deliveries)) {}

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
    // Without its queue the page is gone, and so is the caller.
    const auto deliveries = deliveries_.lock();
    if (!deliveries) return;
    // Holding this keeps the WebKit objects until the answer has gone.
    arrange(attachment_,
            deliveries->add_answer([self = shared_from_this(), text = std::move(text)] {
              JSCValue* value = jsc_value_new_string(self->context_, text.c_str());
              webkit_script_message_reply_return_value(self->reply_, value);
              g_object_unref(value);
            }));
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::weak_ptr<Attachment> attachment_;
  // Weak: the queue holds this object's answer until it goes.
  std::weak_ptr<DeliveryQueue> deliveries_;
  std::atomic<bool> answered_ = false;
};

Result<std::shared_ptr<ChannelSender>> open_channel(const std::shared_ptr<Attachment>& attachment,
                                                    const Json& argument) {
  const auto id = channel_id(argument);
  if (!id) return fail("invalid channel argument: expected {\"__talvorinChannel\": id}");
  const uint64_t page = attachment->page.load();
  std::weak_ptr<Attachment> weak = attachment;
  return std::shared_ptr<ChannelSender>(std::make_shared<IndexedChannelSender>(
      [weak, deliveries = attachment->deliveries, page, id = *id](Json payload) {
        arrange(weak, deliveries->add_payload({page, id, std::move(payload)}));
      }));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  startup_trace::step("bridge-first-call");
  const auto& attachment = *static_cast<std::shared_ptr<Attachment>*>(data);
  auto answer = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value), attachment,
                                              attachment->deliveries);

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
