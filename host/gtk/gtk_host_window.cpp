/*
 * Carries out the page's window calls by passing them to the window operations or dialogs for this
 * GTK window. Sizes, title and links are dealt with on the spot, while the dialog calls return at
 * once and give their result later through the callback.
 */
#include "host/gtk/gtk_host_window.h"

#include <utility>

#include "host/gtk/dialogs.h"
#include "host/gtk/window_ops.h"

namespace varnok::host {

void GtkHostWindow::set_title(const std::string& title) {
  gtk_window_set_title(window_, title.c_str());
}

Json GtkHostWindow::inner_size() {
  // The qualified name is needed: inside the class, plain inner_size finds this method and not the
  // free function. The size is taken from the content widget, not the window.
  return varnok::host::inner_size(content_);
}

Json GtkHostWindow::outer_size() {
  return varnok::host::outer_size(window_);
}

double GtkHostWindow::scale_factor() {
  return varnok::host::scale_factor(window_);
}

Json GtkHostWindow::current_monitor() {
  return varnok::host::current_monitor(window_);
}

void GtkHostWindow::set_inner_size(LogicalSize size) {
  varnok::host::set_inner_size(window_, size);
}

void GtkHostWindow::confirm(const ConfirmCall& call, std::function<void(bool)> answer) {
  show_confirm_dialog(window_, call, std::move(answer));
}

void GtkHostWindow::open_file(const OpenFileCall& call,
                              std::function<void(std::optional<std::string>)> answer) {
  show_open_file_dialog(window_, call, std::move(answer));
}

void GtkHostWindow::message_box(const std::string& message, std::function<void()> done) {
  show_message_box(window_, message, std::move(done));
}

void GtkHostWindow::ask_box(const std::string& message, std::function<void(bool)> answer) {
  show_ask_box(window_, message, std::move(answer));
}

CommandAnswer GtkHostWindow::open_link(const std::string& url) {
  GError* error = nullptr;
  if (gtk_show_uri_on_window(window_, url.c_str(), GDK_CURRENT_TIME, &error))
    return Json(nullptr);
  // The text is copied before g_clear_error frees the error it belongs to.
  std::string message = error != nullptr ? error->message : "the link could not be opened";
  g_clear_error(&error);
  return tl::unexpected(std::move(message));
}

}  // namespace varnok::host
