#include "host/webview2/confirm_dialog.h"

#include <commctrl.h>

#include "host/webview2/wide_text.h"

namespace varnok::host {
namespace {

PCWSTR dialog_icon(const std::string& kind) {
  if (kind == "warning")
    return TD_WARNING_ICON;
  if (kind == "error")
    return TD_ERROR_ICON;
  return TD_INFORMATION_ICON;
}

}  // namespace

bool run_confirm_dialog(HWND owner, const ConfirmCall& call) {
  const std::wstring title = to_wide(call.title);
  const std::wstring message = to_wide(call.message);
  const std::wstring ok = to_wide(call.ok_label);
  const std::wstring cancel = to_wide(call.cancel_label);
  const TASKDIALOG_BUTTON buttons[] = {{IDOK, ok.c_str()}, {IDCANCEL, cancel.c_str()}};
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof(config);
  config.hwndParent = owner;
  config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
  config.pszWindowTitle = title.c_str();
  config.pszMainIcon = dialog_icon(call.kind);
  config.pszContent = message.c_str();
  config.cButtons = 2;
  config.pButtons = buttons;
  config.nDefaultButton = IDCANCEL;
  int pressed = IDCANCEL;
  if (SUCCEEDED(TaskDialogIndirect(&config, &pressed, nullptr, nullptr)))
    return pressed == IDOK;
  // No task dialog (no Common Controls 6): a plain box, whose buttons keep their own labels.
  const UINT icon = call.kind == "warning" ? MB_ICONWARNING
                    : call.kind == "error" ? MB_ICONERROR
                                           : MB_ICONINFORMATION;
  return MessageBoxW(owner, message.c_str(), title.c_str(), MB_OKCANCEL | icon) == IDOK;
}

}  // namespace varnok::host
