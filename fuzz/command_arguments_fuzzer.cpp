/*
 * Calls one command through the dispatcher with arbitrary argument text, while the bodies behind
 * it touch no card or network. Arguments that pass decoding reach a body, which encodes and
 * decodes them again and aborts the run if they changed. The answer comes back through a callback
 * that counts replies and looks at the message of a failure. Because the runner works inline, the
 * count can be checked as soon as the call returns.
 */
#include <array>

#include "core/app/dispatcher.h"
#include "fuzz_support.h"

namespace {

using namespace varnok;

// The size is part of the type: a longer list does not compile, while a shorter one would leave
// empty names at the end that the fuzzer could pick.
constexpr std::array<std::string_view, 16> kCommandNames = {"start_flash",
                                                            "start_flash_cards",
                                                            "download_varnok_version",
                                                            "list_cached_varnok_versions",
                                                            "list_varnok_versions",
                                                            "list_wifi_networks",
                                                            "list_flash_targets",
                                                            "cancel_download",
                                                            "cancel_flash",
                                                            "should_reset_preferences",
                                                            "is_flash_elevated",
                                                            "relaunch_as_admin",
                                                            "find_default_varnok_image_path",
                                                            "take_flash_outcome",
                                                            "diagnose_flash_targets",
                                                            "no_such_command"};

// Runs the work on the calling thread, so every reply has arrived when `dispatch` returns.
class InlineRunner final : public TaskRunner {
 public:
  void run(std::function<void()> task) override { task(); }
};

class DiscardingSink final : public EventSink {
 public:
  void emit(std::string_view, std::string) noexcept override {}
};

// Whatever the dispatcher decoded must read back the same after the page's encoding.
template <typename Argument>
void require_round_trip(const Argument& argument) {
  const Decoded<Argument> again = decode<Argument>(encode(argument));
  // `again` is tested before it is dereferenced, since a failed decode holds no value to compare.
  fuzz::require(again && *again == argument, "a decoded argument survives encoding");
}

CommandBodies checking_bodies() {
  CommandBodies bodies;
  bodies.start_flash = [](const StartFlashRequest& request, EventSink&, CardClaim) {
    require_round_trip(request);
    // The reply repeats text from the request, so input bytes also travel through the encoding of
    // the answer.
    return Result<StartFlashResult>(StartFlashResult{request.bssid, request.ssid.empty()});
  };
  bodies.start_flash_cards = [](const StartFlashCardsRequest& request, EventSink&, CardClaims) {
    require_round_trip(request);
    return Result<StartFlashCardsResult>(StartFlashCardsResult{});
  };
  bodies.download_varnok_version = [](const DownloadVersionRequest& request, EventSink&) {
    require_round_trip(request);
    return Result<DownloadVersionResult>(DownloadVersionResult{request.url, false});
  };
  bodies.list_cached_varnok_versions = [](const std::vector<DownloadVersionRequest>& requests) {
    require_round_trip(requests);
    CachedVarnokVersions cached;
    // An empty request list gives an empty answer, and repeated names are kept.
    for (const DownloadVersionRequest& request : requests)
      cached.downloaded_versions.push_back(request.version_name);
    return Result<CachedVarnokVersions>(cached);
  };
  bodies.list_varnok_versions = [] { return Result<std::vector<RemoteVersion>>({}); };
  bodies.list_wifi_networks = [] { return Result<WifiScanResult>(WifiScanResult{}); };
  bodies.list_flash_targets = [] { return Result<std::vector<FlashTarget>>({}); };
  bodies.is_flash_elevated = [] { return Result<bool>(true); };
  bodies.relaunch_as_admin = [] {
    return Result<RelaunchOutcome>(RelaunchOutcome::AlreadyElevated);
  };
  bodies.find_default_varnok_image_path = [] { return std::optional<std::string>(); };
  return bodies;
}

}  // namespace

// One command call as the page makes it: the command's name and its argument object as JSON.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // FuzzedDataProvider takes integers from the end of the data, and a range of 16 needs one byte,
  // so the argument text stays in one piece at the front. A last byte of 19 gives 19 % 16 = 3,
  // which is list_cached_varnok_versions; without data the index is 0.
  const std::string_view command =
      kCommandNames[input.ConsumeIntegralInRange<std::size_t>(0, kCommandNames.size() - 1)];
  const std::string args = input.ConsumeRemainingBytesAsString();

  // These three outlive the dispatcher that is handed them, because locals are destroyed in
  // reverse order of declaration.
  SharedState shared;
  DiscardingSink events;
  InlineRunner workers;
  CommandDispatcher dispatcher({checking_bodies(), shared, events, workers, {}, [](int) {}});
  int replies = 0;
  dispatcher.dispatch(command, args, [&replies](CommandAnswer answer) {
    ++replies;
    if (answer)
      (void)answer->dump();
    else
      fuzz::require(!answer.error().empty(), "a failure has a message");
  });
  fuzz::require(replies == 1, "every call is answered exactly once");
  return 0;
}
