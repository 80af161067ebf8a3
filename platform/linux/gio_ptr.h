#pragma once

#include <gio/gio.h>

#include <memory>

namespace varnok {

// Owns one reference of a GObject, or one GError.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GioPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GVariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// The bus's shared connection, or null where there is no such bus to reach.
inline GioPtr<GDBusConnection> connect_to_bus(GBusType bus) {
  return GioPtr<GDBusConnection>(g_bus_get_sync(bus, nullptr, nullptr));
}

}  // namespace varnok
