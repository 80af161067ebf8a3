#include "host/gtk/dialogs.h"

#include <memory>
#include <utility>

#include "core/app/utf8.h"
#include "host/common/file_filters.h"

namespace varnok::host {
namespace {

constexpr const char* kAppTitle = "Varnok Flasher";

using ResponseHandler = std::function<void(int response)>;

// Serves both GtkDialog and GtkNativeDialog, whose "response" signals have the same shape, so the
// dialog arrives as a plain pointer. The handler runs first because it may still read the dialog,
// as the file chooser's does.
void on_response(gpointer dialog, int response, gpointer data) {
  (*static_cast<ResponseHandler*>(data))(response);
  // Emission holds its own reference, so the dialog and this handler outlive the call.
  if (GTK_IS_WIDGET(dialog)) {
    gtk_widget_destroy(GTK_WIDGET(dialog));
  } else {
    g_object_unref(dialog);  // a native chooser: the reference it was created with
  }
}

// Runs when the signal's closure is finalised, so the handler is freed with the connection even if
// no response came.
void free_handler(gpointer data, GClosure* /*closure*/) {
  std::unique_ptr<ResponseHandler> owned(static_cast<ResponseHandler*>(data));
}

// Calls `handler` with the dialog's response, then disposes of the dialog.
void on_first_response(gpointer dialog, ResponseHandler handler) {
  auto owned = std::make_unique<ResponseHandler>(std::move(handler));
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), owned.release(), free_handler,
                        GConnectFlags{});
}

GtkMessageType message_type(const std::string& kind) {
  if (kind == "warning")
    return GTK_MESSAGE_WARNING;
  if (kind == "error")
    return GTK_MESSAGE_ERROR;
  // Any other kind, an empty one included, shows as information.
  return GTK_MESSAGE_INFO;
}

GtkWidget* message_dialog(GtkWindow* parent, GtkMessageType type, const std::string& title,
                          const std::string& message) {
  // The text is passed as an argument, never as the format, so it shows as written.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  return dialog;
}

// Labels come from the page and are shown as given, without mnemonic underscores.
void add_button(GtkWidget* dialog, const std::string& label, int response) {
  GtkWidget* button = gtk_button_new_with_label(label.c_str());
  // Showing the dialog does not show buttons added to it, so each is shown here.
  gtk_widget_show(button);
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, response);
}

void ask(GtkWindow* parent, GtkMessageType type, const std::string& title,
         const std::string& message, const std::string& ok_label, const std::string& cancel_label,
         std::function<void(bool)> answer) {
  GtkWidget* dialog = message_dialog(parent, type, title, message);
  add_button(dialog, cancel_label, GTK_RESPONSE_CANCEL);
  add_button(dialog, ok_label, GTK_RESPONSE_OK);
  // Closing the dialog with Escape or from the window frame gives a response other than OK and so
  // counts as a no.
  on_first_response(
      dialog, [answer = std::move(answer)](int response) { answer(response == GTK_RESPONSE_OK); });
  gtk_widget_show(dialog);
}

// The filter comes back with a floating reference, which the chooser takes over when the filter is
// added. A file passes if it matches one of the patterns.
GtkFileFilter* file_filter(const FileFilter& filter) {
  GtkFileFilter* gtk_filter = gtk_file_filter_new();
  gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
  for (const std::string& extension : filter.extensions)
    gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
  return gtk_filter;
}

std::optional<std::string> chosen_path(GtkFileChooser* chooser) {
  char* filename = gtk_file_chooser_get_filename(chooser);
  if (filename == nullptr)
    return std::nullopt;
  // File names on Linux are bytes that need not be UTF-8, so the name is converted before it goes
  // to the caller.
  std::string path = to_valid_utf8(filename);
  g_free(filename);
  return path;
}

// The user's Downloads folder, where downloaded images land; the home folder's "Downloads" where
// the desktop names none. Empty when neither exists: the chooser then opens where it likes.
std::string downloads_folder() {
  std::string folder;
  if (const char* named = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
    folder = named;
  else if (const char* home = g_get_home_dir())
    folder = std::string(home) + "/Downloads";
  return g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR) ? folder : std::string();
}

}  // namespace

void show_confirm_dialog(GtkWindow* parent, const ConfirmCall& call,
                         std::function<void(bool confirmed)> answer) {
  ask(parent, message_type(call.kind), call.title, call.message, call.ok_label, call.cancel_label,
      std::move(answer));
}

void show_message_box(GtkWindow* parent, const std::string& message, std::function<void()> done) {
  GtkWidget* dialog = message_dialog(parent, GTK_MESSAGE_INFO, kAppTitle, message);
  add_button(dialog, "OK", GTK_RESPONSE_OK);
  on_first_response(dialog, [done = std::move(done)](int) { done(); });
  gtk_widget_show(dialog);
}

void show_ask_box(GtkWindow* parent, const std::string& message,
                  std::function<void(bool confirmed)> answer) {
  ask(parent, GTK_MESSAGE_QUESTION, kAppTitle, message, "OK", "Cancel", std::move(answer));
}

void show_open_file_dialog(GtkWindow* parent, const OpenFileCall& call,
                           std::function<void(std::optional<std::string> path)> answer) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new("Open", parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  for (const FileFilter& filter : call.filters)
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), file_filter(filter));
  // Images are downloaded there; without a folder the chooser would open in Recent.
  if (const std::string folder = downloads_folder(); !folder.empty())
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
  on_first_response(chooser, [chooser, answer = std::move(answer)](int response) {
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT)
      path = chosen_path(GTK_FILE_CHOOSER(chooser));
    answer(std::move(path));
  });
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace varnok::host
