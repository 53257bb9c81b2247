/*
 * Carries a command's answer from any thread to the page through the main thread queue.
 * make_command_reply wraps WebKit's reply in a shared OwedAnswer, whose answer method queues the
 * text. Its destructor queues the release of the references, preceded by an error reply if no
 * answer was given.
 */
#include "platform/linux/script_reply.h"

#include "platform/linux/bridge_protocol.h"

namespace wordwhirl::platform::gtk {
namespace {

// Answers on the main thread only; the WebKit objects are released there too.
// An answer is always queued, even on the main thread, so that it reaches
// the page after every event the command sent before it.
class OwedAnswer {
 public:
  OwedAnswer(std::shared_ptr<MainThreadQueue> queue, JSCContext* script_context,
             WebKitScriptMessageReply* reply, std::string command)
      : queue_(std::move(queue)),
        script_context_(JSC_CONTEXT(g_object_ref(script_context))),
        reply_(webkit_script_message_reply_ref(reply)),
        command_(std::move(command)) {}

  ~OwedAnswer() {
    std::string text =
        answered_ ? std::string()
                  : reply_with_error("the command " + command_ + " ended without an answer");
    bool owe = !answered_;
    JSCContext* script_context = script_context_;
    WebKitScriptMessageReply* reply = reply_;
    // Captures copies and raw pointers rather than this, because the object is gone when the task
    // runs. The object's own references pass to the task, which drops them on the main thread.
    queue_->post([script_context, reply, owe, text] {
      if (owe) send(script_context, reply, text);
      webkit_script_message_reply_unref(reply);
      g_object_unref(script_context);
    });
  }

  void answer(std::string text) {
    answered_ = true;
    // The task takes references of its own, so it does not depend on whether this object still
    // exists when it runs.
    JSCContext* script_context = JSC_CONTEXT(g_object_ref(script_context_));
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
    queue_->post([script_context, reply, text = std::move(text)] {
      send(script_context, reply, text);
      webkit_script_message_reply_unref(reply);
      g_object_unref(script_context);
    });
  }

 private:
  static void send(JSCContext* script_context, WebKitScriptMessageReply* reply,
                   const std::string& text) {
    JSCValue* value = jsc_value_new_string(script_context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }

  // Shared ownership keeps the queue alive for the post in the destructor.
  std::shared_ptr<MainThreadQueue> queue_;
  JSCContext* script_context_;
  WebKitScriptMessageReply* reply_;
  std::string command_;
  bool answered_ = false;  // CommandReply delivers at most once
};

}  // namespace

CommandReply make_command_reply(const std::shared_ptr<MainThreadQueue>& queue, JSCValue* message,
                                WebKitScriptMessageReply* reply, std::string command) {
  auto owed = std::make_shared<OwedAnswer>(queue, jsc_value_get_context(message), reply,
                                           std::move(command));
  // Copies of this lambda share one OwedAnswer, so the check for a missing answer happens only
  // when the last copy is gone.
  return CommandReply([owed](bool ok, std::string body) {
    owed->answer(ok ? reply_with_result(body) : reply_with_error(body));
  });
}

}  // namespace wordwhirl::platform::gtk
