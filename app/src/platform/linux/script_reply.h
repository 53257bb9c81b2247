#pragma once
// The answer owed to one page command: holds WebKit's reply object until the
// command answers, from whatever thread, and hands the answer over on the
// main thread, after whatever the shell queued for the page before it. A
// command dropped without an answer is answered with an error so that the
// page's promise does not wait for ever.

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "platform/command_reply.h"
#include "platform/linux/main_thread_queue.h"

namespace wordwhirl::platform::gtk {

// On the main thread: wraps `reply` (a reference is taken) into the reply
// object the command handler gets.
CommandReply make_command_reply(const std::shared_ptr<MainThreadQueue>& queue, JSCValue* message,
                                WebKitScriptMessageReply* reply, std::string command);

}  // namespace wordwhirl::platform::gtk
