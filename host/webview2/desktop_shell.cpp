/*
 * Opens an address from Explorer's process by walking from the desktop window to its Application
 * object and calling ShellExecute on that. Each COM step needs the result of the one before, and a
 * failed step ends the walk with an empty pointer, which the caller turns into false. The smart
 * pointers release the intermediate objects on the early returns too. COM must already be
 * initialized on the calling thread.
 */
#include "host/webview2/desktop_shell.h"

// <windows.h> comes before the shell headers that build on it.
// clang-format off
#include <windows.h>
#include <exdisp.h>
#include <servprov.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>
// clang-format on

#include "host/webview2/com_ptr.h"

namespace varnok::host {
namespace {

// A null object gives an empty result, so a lookup can follow another without a check between
// them.
template <typename Interface>
ComPtr<Interface> query(IUnknown* object, REFIID id) {
  Interface* found = nullptr;
  if (object == nullptr || FAILED(object->QueryInterface(id, reinterpret_cast<void**>(&found))))
    return {};
  // QueryInterface has already added the reference, so it is adopted, not shared.
  return ComPtr<Interface>::adopt(found);
}

// The desktop window's folder view, whose Application object runs verbs in Explorer's process.
ComPtr<IShellDispatch2> desktop_shell_dispatch() {
  ComPtr<IShellWindows> windows;
  if (FAILED(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                              reinterpret_cast<void**>(windows.put()))))
    return {};
  VARIANT empty{};
  VariantInit(&empty);
  long handle = 0;
  ComPtr<IDispatch> desktop;
  // Compared with S_OK because S_FALSE also counts as success for FAILED, yet need not come with a
  // window.
  if (windows->FindWindowSW(&empty, &empty, SWC_DESKTOP, &handle, SWFO_NEEDDISPATCH,
                            desktop.put()) != S_OK)
    return {};
  const auto provider = query<IServiceProvider>(desktop.get(), IID_IServiceProvider);
  ComPtr<IShellBrowser> browser;
  if (!provider || FAILED(provider->QueryService(SID_STopLevelBrowser, IID_IShellBrowser,
                                                 reinterpret_cast<void**>(browser.put()))))
    return {};
  ComPtr<IShellView> view;
  ComPtr<IDispatch> background;
  if (FAILED(browser->QueryActiveShellView(view.put())) ||
      FAILED(view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch,
                                 reinterpret_cast<void**>(background.put()))))
    return {};
  const auto folder_view = query<IShellFolderViewDual>(background.get(), IID_IShellFolderViewDual);
  ComPtr<IDispatch> application;
  if (!folder_view || FAILED(folder_view->get_Application(application.put())))
    return {};
  return query<IShellDispatch2>(application.get(), IID_IShellDispatch2);
}

}  // namespace

bool open_through_desktop_shell(const std::wstring& address) {
  const ComPtr<IShellDispatch2> shell = desktop_shell_dispatch();
  if (!shell)
    return false;
  BSTR file = SysAllocString(address.c_str());
  // An empty variant stands for an optional argument left out.
  VARIANT none{};
  VariantInit(&none);
  VARIANT show{};
  VariantInit(&show);
  show.vt = VT_I4;
  show.lVal = SW_SHOWNORMAL;
  const HRESULT opened = shell->ShellExecute(file, none, none, none, show);
  // The caller keeps ownership of the string, so it is freed whether or not the call succeeded.
  SysFreeString(file);
  return SUCCEEDED(opened);
}

}  // namespace varnok::host
