#pragma once

#include <atomic>
#include <functional>

#include "host/webview2/webview2_iids.h"

namespace varnok::host {

template <typename Interface, typename Invoke>
class Callback;

// A COM object for one of WebView2's handler interfaces (each has a single Invoke), calling a
// function with Invoke's arguments.
template <typename Interface, typename... Args>
class Callback<Interface, HRESULT (Interface::*)(Args...)> final : public Interface {
 public:
  explicit Callback(std::function<HRESULT(Args...)> function) : function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** object) override {
    if (object == nullptr)
      return E_POINTER;
    if (IsEqualIID(id, IID_IUnknown) || IsEqualIID(id, iid_of<Interface>())) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0)
      delete this;
    return left;
  }

 private:
  std::function<HRESULT(Args...)> function_;
  std::atomic<ULONG> references_{1};
};

// A new handler object whose only reference the caller owns.
template <typename Interface, typename Function>
Interface* make_callback(Function function) {
  return new Callback<Interface, decltype(&Interface::Invoke)>(std::move(function));
}

}  // namespace varnok::host
