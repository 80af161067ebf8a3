#include "core/flashing/card_probes.h"

#include <optional>

#include "core/flashing/run_link.h"
#include "core/flashing/transfer_watch.h"

namespace varnok {
namespace {

// What the probe threads of one call share with it; a thread left behind keeps it alive.
struct ProbeRun {
  // A probe's failure is told with the other cards' probes done.
  ProbeRun(const CancelFlag& flash_cancel, std::vector<CardLink> cards)
      : ends(cards.size()), probes(cards.size()), link(flash_cancel, std::move(cards)) {}

  CardEnds ends;
  // Each filled by its card's thread before that card's end is told.
  std::vector<std::optional<CapacityProbe>> probes;
  RunLink link;
};

// What one card's probe thread works with, all of it its own.
struct ProbeWork {
  std::shared_ptr<ProbeRun> run;
  std::shared_ptr<DeviceOpener> devices;
  std::size_t index;
  CleanStatus cleaned;
  ProbeTarget target;
};

// Every opening and transfer of the card is timed on its watch, which is how the call sees a
// card that stopped answering.
Status probe_card(const ProbeWork& work, CardLifetime& card) {
  ProbeRun& run = *work.run;
  WatchingDeviceOpener watched(*work.devices, card.watch());
  const ProbeServices services{
      watched,
      [&](const char* phase, const char* message, std::uint64_t done, std::uint64_t total) {
        run.link.progress(work.index, phase, message, done, total);
      },
      [&] { return run.link.canceled() || card.given_up(); }};
  Result<CapacityProbe> probe = probe_cleaned_card(work.cleaned, work.target, services);
  if (!probe)
    return fail(probe.error());
  run.probes[work.index].emplace(std::move(*probe));
  return {};
}

}  // namespace

std::vector<Result<CapacityProbe>> probe_cleaned_cards(const std::vector<ProbeCard>& cards,
                                                       const std::shared_ptr<DeviceOpener>& devices,
                                                       const CancelFlag& flash_cancel,
                                                       const CardWaitLimits& limits) {
  std::vector<CardLink> card_links;
  std::vector<std::filesystem::path> device_paths;
  std::vector<std::shared_ptr<CardLifetime>> lifetimes;
  for (const ProbeCard& card : cards) {
    card_links.push_back({&card.events, nullptr});
    device_paths.push_back(card.target.device_path);
    lifetimes.push_back(std::make_shared<CardLifetime>(card.holds));
  }
  const auto run = std::make_shared<ProbeRun>(flash_cancel, std::move(card_links));
  for (std::size_t index = 0; index < cards.size(); ++index) {
    auto work = std::make_shared<const ProbeWork>(
        ProbeWork{run, devices, index, cards[index].cleaned, cards[index].target});
    CardLifetime::start(
        lifetimes[index], [work](CardLifetime& card) { return probe_card(*work, card); },
        [run, index](Status status) { run->ends.finish(index, std::move(status)); });
  }
  std::vector<Status> ends;
  {
    // No thread left behind reaches the cards' events or the cancel flag afterwards.
    const CutOnExit cut(run->link);
    ends = run->ends.await(device_paths, lifetimes, flash_cancel, limits);
  }
  std::vector<Result<CapacityProbe>> results;
  for (std::size_t index = 0; index < cards.size(); ++index) {
    if (ends[index])
      results.emplace_back(std::move(*run->probes[index]));
    else
      results.emplace_back(fail(ends[index].error()));
  }
  return results;
}

}  // namespace varnok
