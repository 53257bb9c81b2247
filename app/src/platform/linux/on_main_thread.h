#pragma once
// Answers a question on the GTK main thread for a caller on any thread.

#include <future>
#include <memory>

#include "platform/linux/main_thread_queue.h"

namespace wordwhirl::platform::gtk {

// Runs `question` on the main thread and waits for its answer (at once when
// already there). The caller must not hold anything the main thread waits for.
template <class Question>
auto ask_main_thread(MainThreadQueue& queue, Question question) -> decltype(question()) {
  using Answer = decltype(question());
  if (queue.on_main_thread()) return question();
  auto answer = std::make_shared<std::promise<Answer>>();
  std::future<Answer> result = answer->get_future();
  queue.post([answer, question] { answer->set_value(question()); });
  return result.get();
}

}  // namespace wordwhirl::platform::gtk
