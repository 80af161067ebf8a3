#pragma once

#include "core/storage/card_lock.h"

namespace varnok {

// Named semaphores of one: a crashed holder's handle is closed by the system, and with the last
// handle the semaphore is gone, so a crashed flash never locks its card out until a restart.
class WindowsNamedLocks final : public NamedLocks {
 public:
  Result<std::unique_ptr<CardLock>> try_lock(const std::string& name) override;
};

}  // namespace varnok
