#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/app/card_claim.h"

namespace varnok::testing {

// A claim for a test to hand to a flash; it tells when the last holder has let go of it. Whatever
// that holder did before letting go happened before the test hears of it.
class ClaimWatch {
 public:
  CardClaim claim() const {
    return CardClaim(new int(0), [state = state_](const int* claim) {
      delete claim;
      {
        std::lock_guard lock(state->mutex);
        state->released = true;
      }
      state->changed.notify_all();
    });
  }

  bool released() const {
    std::lock_guard lock(state_->mutex);
    return state_->released;
  }
  template <typename Duration>
  bool released_within(Duration limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [this] { return state_->released; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace varnok::testing
