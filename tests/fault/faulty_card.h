#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <tl/expected.hpp>
#include <vector>

#include "tests/fault/fault_plan.h"
#include "tests/fault/recent_writes.h"

namespace varnok::fault {

// A card's bytes in memory, answering reads and writes the way the plan's faulty card would.
// Errors are errno values. Safe to use from several threads.
class FaultyCard {
 public:
  using Transfer = tl::expected<std::size_t, int>;

  explicit FaultyCard(const FaultPlan& plan);

  Transfer read(std::uint64_t offset, std::span<std::byte> destination);
  Transfer write(std::uint64_t offset, std::span<const std::byte> source);
  tl::expected<void, int> flush();
  bool vanished() const;

  // What the card really holds, past every fault: for checking the outcome afterwards.
  std::size_t read_stored(std::uint64_t offset, std::span<std::byte> destination) const;
  std::uint64_t stored_size() const { return stored_.size(); }
  std::uint64_t reported_size() const { return plan_.reported_size; }

 private:
  // How many bytes of a transfer get through before the card disappears.
  std::size_t admit(std::size_t length);
  void store(std::uint64_t offset, std::span<const std::byte> source);
  void load(std::uint64_t offset, std::span<std::byte> destination) const;

  const FaultPlan plan_;
  std::vector<std::byte> stored_;
  RecentWrites recent_writes_;
  std::uint64_t transferred_ = 0;
  bool vanished_ = false;
  mutable std::mutex mutex_;
};

}  // namespace varnok::fault
