#pragma once

#include "core/storage/card_lock.h"

namespace varnok {

// Named mutexes: the system releases one whose holder ended without letting go, so a crashed
// flash never locks its card out until a restart.
class WindowsNamedLocks final : public NamedLocks {
 public:
  Result<std::unique_ptr<CardLock>> try_lock(const std::string& name) override;
};

}  // namespace varnok
