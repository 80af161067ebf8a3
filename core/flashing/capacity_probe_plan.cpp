#include "core/flashing/capacity_probe_plan.h"

#include <algorithm>
#include <bit>

namespace varnok {
namespace {

std::uint64_t round_up(std::uint64_t value, std::uint64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

std::uint64_t round_down(std::uint64_t value, std::uint64_t multiple) {
  return value / multiple * multiple;
}

}  // namespace

std::uint64_t probe_block_length(std::uint64_t sector_size) {
  return std::max(kProbeBlockBytes, sector_size);
}

ProbePlan plan_probe(std::uint64_t capacity, std::uint64_t block_length, std::uint64_t image_size) {
  ProbePlan plan;
  if (block_length == 0 || capacity < block_length)
    return plan;
  const std::uint64_t last = round_down(capacity - block_length, block_length);
  // The filler stays in the lower half, so that a small card keeps blocks of its own above it.
  const std::uint64_t wanted_filler =
      round_up(std::max(image_size < kCacheFlushBytes ? kCacheFlushBytes - image_size : 0,
                        kLeastFillerBytes),
               block_length);
  plan.filler_begin = round_up(std::min(image_size, kProbeHeaderBytes), block_length);
  plan.filler_end = std::max(plan.filler_begin, std::min(plan.filler_begin + wanted_filler,
                                                         round_down(capacity / 2, block_length)));
  // A block at p lands on the filler where p less the real size lies in it: so blocks one filler
  // length apart from its end up catch every real size before the image is written, and a card
  // smaller than the filler overwrites all it keeps with the filler itself.
  const std::uint64_t filler_length = plan.filler_end - plan.filler_begin;
  std::vector<std::uint64_t> candidates = {last};
  // One just past each power of two, where most counterfeit cards wrap: it lands on the filler's
  // first sector. Half the budget at most: the grid needs the rest.
  for (std::uint64_t power = std::bit_ceil(std::max(filler_length, block_length));
       power + plan.filler_begin < last && candidates.size() < kProbeBlockBudget / 2; power *= 2) {
    candidates.push_back(power + plan.filler_begin);
    if (power > capacity / 2)
      break;
  }
  const std::uint64_t left =
      kProbeBlockBudget > candidates.size() ? kProbeBlockBudget - candidates.size() : 1;
  const std::uint64_t start = plan.filler_end;
  const std::uint64_t span = last > start ? last - start : 0;
  std::uint64_t step = filler_length > block_length ? filler_length - block_length : block_length;
  if ((span + step - 1) / step > left) {
    step = round_up((span + left - 1) / left, block_length);
    plan.covers_card = false;
  }
  for (std::uint64_t position = start; position < last; position += step)
    candidates.push_back(round_down(position, block_length));
  std::sort(candidates.begin(), candidates.end());
  // From the top down, so the card's last block is always kept; a block overlapping the one
  // above it is dropped.
  for (auto candidate = candidates.rbegin(); candidate != candidates.rend(); ++candidate) {
    if (*candidate >= plan.filler_begin && *candidate < plan.filler_end)
      continue;
    if (plan.positions.empty() || *candidate + block_length <= plan.positions.back())
      plan.positions.push_back(*candidate);
  }
  std::reverse(plan.positions.begin(), plan.positions.end());
  return plan;
}

std::vector<std::uint64_t> plan_probe_positions(std::uint64_t capacity, std::uint64_t block_length,
                                                std::uint64_t image_size) {
  return plan_probe(capacity, block_length, image_size).positions;
}

ProbeVerdict judge_probe(std::span<const ProbeOutcome> outcomes) {
  ProbeVerdict verdict;
  const auto lost = std::find_if(outcomes.begin(), outcomes.end(),
                                 [](const ProbeOutcome& o) { return o.state == BlockState::Lost; });
  const auto aliased = std::find_if(outcomes.begin(), outcomes.end(), [](const ProbeOutcome& o) {
    return o.state == BlockState::Lost && o.reads_as;
  });
  if (aliased != outcomes.end()) {
    verdict.kind = ProbeVerdict::Kind::Counterfeit;
    verdict.at = aliased->position;
    if (*aliased->reads_as < aliased->position)
      verdict.wraps_at = aliased->position - *aliased->reads_as;
    return verdict;
  }
  const auto failed = std::find_if(outcomes.begin(), outcomes.end(), [](const ProbeOutcome& o) {
    return o.state == BlockState::Failed;
  });
  if (failed != outcomes.end()) {
    const bool all_above_fail = std::all_of(
        failed, outcomes.end(), [](const ProbeOutcome& o) { return o.state != BlockState::Held; });
    const bool held_below = std::any_of(outcomes.begin(), failed, [](const ProbeOutcome& o) {
      return o.state == BlockState::Held;
    });
    // One failing block at the card's end is a bad sector, not the end of what it stores.
    if (all_above_fail && held_below && outcomes.end() - failed >= 2)
      return {ProbeVerdict::Kind::StopsStoring, failed->position, std::nullopt};
  }
  if (lost != outcomes.end())
    return {ProbeVerdict::Kind::LosesWrites, lost->position, std::nullopt};
  if (failed != outcomes.end())
    return {ProbeVerdict::Kind::FailingAt, failed->position, std::nullopt};
  return verdict;
}

}  // namespace varnok
