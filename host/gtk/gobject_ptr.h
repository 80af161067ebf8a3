#pragma once

#include <glib-object.h>

#include <memory>

namespace varnok::host {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// Owns one reference to a GObject.
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

// Takes a reference of its own to `object`.
template <typename T>
ObjectPtr<T> add_ref(T* object) {
  return ObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

}  // namespace varnok::host
