#pragma once

#include <memory>
#include <string>

#include "core/app/app_error.h"

namespace varnok {

// While one is held, no other flash of this program, in this process or another, writes the card
// it names; a second flash asking for it is refused before it changes anything. Released when
// destroyed.
class CardLock {
 public:
  virtual ~CardLock() = default;
};

// Locks that every process on the machine sees by name (named semaphores on Windows). Any thread
// may release a lock: it goes with the card's thread, which may outlive the job that took it.
class NamedLocks {
 public:
  virtual ~NamedLocks() = default;
  // The lock, or none when another holder has it; an error only when the system cannot tell.
  virtual Result<std::unique_ptr<CardLock>> try_lock(const std::string& name) = 0;
};

// The refusal of a card another flash of ours holds.
AppError card_being_flashed_error(std::string_view target_device);

}  // namespace varnok
