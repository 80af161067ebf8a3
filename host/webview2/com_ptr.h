#pragma once

#include <utility>

#include "host/webview2/webview2_iids.h"

namespace varnok::host {

// Owns one COM reference.
template <typename Interface>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes a reference the caller already holds (an out parameter's, or a new object's).
  static ComPtr adopt(Interface* raw) {
    ComPtr owned;
    owned.raw_ = raw;
    return owned;
  }
  // Adds a reference of its own.
  static ComPtr share(Interface* raw) {
    if (raw != nullptr)
      raw->AddRef();
    return adopt(raw);
  }
  ComPtr(const ComPtr& other) : raw_(other.raw_) {
    if (raw_ != nullptr)
      raw_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(raw_, other.raw_);
    return *this;
  }
  ~ComPtr() {
    if (raw_ != nullptr)
      raw_->Release();
  }

  Interface* get() const { return raw_; }
  Interface* operator->() const { return raw_; }
  explicit operator bool() const { return raw_ != nullptr; }
  // For an out parameter; drops what was held.
  Interface** put() {
    *this = ComPtr();
    return &raw_;
  }
  // Another interface of the same object, or none.
  template <typename Other>
  ComPtr<Other> query() const {
    Other* other = nullptr;
    if (raw_ == nullptr ||
        FAILED(raw_->QueryInterface(iid_of<Other>(), reinterpret_cast<void**>(&other))))
      return {};
    return ComPtr<Other>::adopt(other);
  }

 private:
  Interface* raw_ = nullptr;
};

}  // namespace varnok::host
