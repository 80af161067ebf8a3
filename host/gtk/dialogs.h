#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

#include "host/common/bridge_protocol.h"

namespace varnok::host {

// Native dialogs, modal to the window. Each answers once, when the user closes it.
void show_confirm_dialog(GtkWindow* parent, const ConfirmCall& call,
                         std::function<void(bool confirmed)> answer);
void show_message_box(GtkWindow* parent, const std::string& message, std::function<void()> done);
void show_ask_box(GtkWindow* parent, const std::string& message,
                  std::function<void(bool confirmed)> answer);
void show_open_file_dialog(GtkWindow* parent, const OpenFileCall& call,
                           std::function<void(std::optional<std::string> path)> answer);

}  // namespace varnok::host
