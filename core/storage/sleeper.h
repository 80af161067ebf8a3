#pragma once

#include <chrono>

namespace varnok {

// Pauses the calling thread; injected so that retry loops can be tested without waiting.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

class ThreadSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::milliseconds duration) override;
};

}  // namespace varnok
