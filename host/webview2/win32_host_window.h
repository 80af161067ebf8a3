#pragma once

#include <windows.h>

#include <functional>

#include "host/common/page_bridge.h"

namespace varnok::host {

// The page's window operations and native dialogs on Windows. Dialogs open from the message
// loop, never inside a web view event, and answer when the user closes them. Sizes are physical
// pixels (the process is per-monitor DPI aware).
class Win32HostWindow final : public HostWindow {
 public:
  using Post = std::function<void(std::function<void()>)>;
  Win32HostWindow(HWND window, Post post_to_main)
      : window_(window), post_to_main_(std::move(post_to_main)) {}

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

  // Called after each dialog has closed, so the keyboard focus goes back into the page.
  void after_dialog(std::function<void()> refocus) { refocus_ = std::move(refocus); }

 private:
  // Runs a dialog from the message loop, then gives the focus back.
  void post_dialog(std::function<void()> dialog);

  HWND window_;
  Post post_to_main_;
  std::function<void()> refocus_;
};

}  // namespace varnok::host
