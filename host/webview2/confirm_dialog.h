#pragma once

#include <windows.h>

#include "host/common/bridge_protocol.h"

namespace varnok::host {

// A modal question with the call's title, text, icon and two labelled buttons, the harmless one
// (cancel) the default. True when the OK button was pressed. Main thread; returns when the user
// has answered.
bool run_confirm_dialog(HWND owner, const ConfirmCall& call);

}  // namespace varnok::host
