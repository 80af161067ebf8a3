/*
 * Declares the HostWindow used when the program runs on GTK: the inner size is read from content_,
 * and the other calls work on window_. It belongs on the main thread, as GTK calls do.
 */
#pragma once

#include <gtk/gtk.h>

#include "host/common/page_bridge.h"

namespace varnok::host {

// The page's window operations and dialogs on GTK.
class GtkHostWindow final : public HostWindow {
 public:
  // No reference is taken, so both widgets must outlive the calls made here.
  GtkHostWindow(GtkWindow* window, GtkWidget* content) : window_(window), content_(content) {}

  void set_title(const std::string& title) override;
  Json inner_size() override;
  Json outer_size() override;
  double scale_factor() override;
  Json current_monitor() override;
  void set_inner_size(LogicalSize size) override;
  void confirm(const ConfirmCall& call, std::function<void(bool)> answer) override;
  void open_file(const OpenFileCall& call,
                 std::function<void(std::optional<std::string>)> answer) override;
  void message_box(const std::string& message, std::function<void()> done) override;
  void ask_box(const std::string& message, std::function<void(bool)> answer) override;
  CommandAnswer open_link(const std::string& url) override;

 private:
  GtkWindow* window_;
  GtkWidget* content_;
};

}  // namespace varnok::host
