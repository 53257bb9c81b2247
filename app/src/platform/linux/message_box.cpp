/*
 * Shows a GTK warning dialog and, for a caller off the main thread, blocks on a heap promise that
 * travels through open_box to on_response, which fulfils and frees it.
 */
#include "platform/linux/message_box.h"

#include <gtk/gtk.h>

#include <future>

namespace wordwhirl::platform::gtk {
namespace {

void on_response(GtkDialog* dialog, gint, gpointer closed) {
  gtk_widget_destroy(GTK_WIDGET(dialog));
  auto* promise = static_cast<std::promise<void>*>(closed);
  promise->set_value();
  delete promise;
}

void open_box(const std::string& title, const std::string& text, std::promise<void>* closed) {
  // The text is passed as an argument to "%s", so a percent sign in it is shown as it stands.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), closed);
  gtk_widget_show(dialog);
}

}  // namespace

void show_warning_box(MainThreadQueue& queue, const std::string& title, const std::string& text) {
  auto* closed = new std::promise<void>();
  if (queue.on_main_thread()) {
    open_box(title, text, closed);
    return;
  }
  // Taken before posting, because on_response may already have deleted the promise once the task
  // is queued.
  std::future<void> done = closed->get_future();
  queue.post([title, text, closed] { open_box(title, text, closed); });
  done.wait();
}

}  // namespace wordwhirl::platform::gtk
