// The capacity probe against simulated cards: the time its transfers would cost a card whose
// every write call takes 20 ms and reads 1 ms (plus 20 MB/s written and 40 MB/s read), and what
// it says of counterfeit cards of many real sizes, with the image's recheck after it. The clock is
// the simulated card's, so the figures are the same on every machine.
//
//   capacity_probe_bench [reported GiB = 32] [image MiB = 20] [fake sizes = 40]
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "core/app/cancel_flag.h"
#include "core/app/event_sink.h"
#include "core/flashing/capacity_probe.h"
#include "core/storage/raw_disk.h"
#include "tests/support/simulated_card.h"

namespace varnok {
namespace {

class NoEvents final : public EventSink {
 public:
  void emit(std::string_view, std::string) noexcept override {}
};

struct Verdict {
  std::string text;
  double probe_seconds = 0;
  bool fully_checked = false;
};

Verdict probe_card(const testing::SimulatedCardModel& model, std::uint64_t image) {
  testing::SimulatedCard card(model);
  NoEvents events;
  CancelFlag cancel;
  const ProbeTarget target{"card", testing::SimulatedCard::kPath, image};
  Result<CapacityProbe> probe =
      CapacityProbe::run(target, direct_probe_services(card, events, cancel));
  Verdict verdict;
  verdict.probe_seconds = card.seconds();
  if (!probe) {
    verdict.text = probe.error().message();
    return verdict;
  }
  verdict.fully_checked = probe->fully_checked();
  const auto geometry = probe_raw_disk_geometry(card, testing::SimulatedCard::kPath);
  auto disk = RawDisk::open(card, testing::SimulatedCard::kPath, *geometry);
  std::vector<std::byte> zeros(image / 512 * 512 + 512);
  disk->set_position(0);
  (void)disk->write_all(zeros);
  const Status rechecked = probe->recheck(*disk);
  verdict.text = rechecked ? "passes" : "recheck: " + rechecked.error().message();
  return verdict;
}

std::string kind_of(const std::string& text) {
  if (text.find("keeps only about") != std::string::npos)
    return "counterfeit, real size found";
  if (text.find("keeps at most") != std::string::npos)
    return "counterfeit, at most";
  if (text.find("loses writes") != std::string::npos)
    return text.starts_with("recheck") ? "loses writes (recheck)" : "loses writes";
  if (text.find("stopped storing") != std::string::npos)
    return "stopped storing";
  return text;
}

}  // namespace
}  // namespace varnok

int main(int argc, char** argv) {
  using namespace varnok;
  const std::uint64_t gib = 1024ull * 1024 * 1024;
  const std::uint64_t reported = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 32) * gib;
  const std::uint64_t image = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20) * 1024 * 1024;
  const int fakes = argc > 3 ? std::atoi(argv[3]) : 40;

  testing::SimulatedCardModel genuine;
  genuine.reported = reported;
  const Verdict sound = probe_card(genuine, image);
  std::printf("genuine %.1f GiB card, %.0f MiB image: probe %.2f s, %s, %s\n",
              static_cast<double>(reported) / static_cast<double>(gib),
              static_cast<double>(image) / 1048576.0, sound.probe_seconds,
              sound.fully_checked ? "fully checked" : "only partly checked", sound.text.c_str());

  for (const testing::PastRealSize past :
       {testing::PastRealSize::Wraps, testing::PastRealSize::Drops, testing::PastRealSize::Fails}) {
    std::map<std::string, int> counts;
    double slowest = 0;
    for (int index = 1; index <= fakes; ++index) {
      testing::SimulatedCardModel fake = genuine;
      // Off every grid: spread between the image's end and the reported size, odd sectors.
      fake.real = (image + (reported - image) / (fakes + 1) * index) / 512 * 512 + 3 * 512;
      fake.past = past;
      const Verdict verdict = probe_card(fake, image);
      slowest = std::max(slowest, verdict.probe_seconds);
      ++counts[verdict.text == "passes"
                   ? (verdict.fully_checked ? "missed" : "passes, said partly checked")
                   : kind_of(verdict.text)];
    }
    std::printf("%s past the real size, %d fakes (slowest probe %.2f s):",
                past == testing::PastRealSize::Wraps   ? "wraps"
                : past == testing::PastRealSize::Drops ? "drops writes"
                                                       : "fails writes",
                fakes, slowest);
    for (const auto& [kind, count] : counts)
      std::printf("  %s: %d", kind.c_str(), count);
    std::printf("\n");
  }
  // Real sizes at powers of two, where most fakes wrap.
  std::map<std::string, int> counts;
  for (std::uint64_t real = 64ull * 1024 * 1024; real < reported; real *= 2) {
    testing::SimulatedCardModel fake = genuine;
    fake.real = real;
    ++counts[kind_of(probe_card(fake, image).text)];
  }
  std::printf("wraps at powers of two:");
  for (const auto& [kind, count] : counts)
    std::printf("  %s: %d", kind.c_str(), count);
  std::printf("\n");
  return 0;
}
