#include "app/command_wiring.h"

#if defined(_WIN32)
#include "core/storage/storage_bodies.h"
#include "platform/windows/windows_storage_factory.h"
#endif

namespace varnok {

CommandBodies make_command_bodies(SharedState& /*shared*/) {
  CommandBodies bodies;
#if defined(_WIN32)
  make_storage_bodies(make_windows_storage_backend(), bodies);
#endif
  // Linux has no storage backend yet; its target and elevation commands answer that they are
  // not available in this build.
  return bodies;
}

}  // namespace varnok
