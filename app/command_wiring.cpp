#include "app/command_wiring.h"

namespace varnok {

CommandBodies make_command_bodies(SharedState& /*shared*/, const AppOptions& /*options*/) {
  CommandBodies bodies;
  return bodies;
}

}  // namespace varnok
