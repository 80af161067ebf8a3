#include "app/command_wiring.h"

#include <cstdlib>

#include "app/cli/diagnose.h"
#include "core/app/environment_lookup.h"
#include "core/app/job_watch.h"
#include "core/catalogue/catalogue.h"
#include "core/catalogue/download.h"
#include "core/catalogue/image_cache.h"
#include "core/flashing/flash_cards_command.h"
#include "core/flashing/flash_job.h"
#include "core/flashing/multi_flash_job.h"
#include "core/image/image_reader.h"
#include "core/storage/storage_bodies.h"
#include "core/wifi/wifi_scan.h"
#include "platform/platform_services.h"

namespace varnok {
namespace {

using Platform = std::shared_ptr<const PlatformServices>;

void wire_catalogue(CommandBodies& bodies, SharedState& shared, const AppOptions& options,
                    const Platform& platform) {
  bodies.list_varnok_versions = [platform, base = options.catalogue_base_url] {
    DevCatalogueFallback fallback;
    fallback.executable_path = platform->cache.executable_path;
    fallback.source_dir = std::filesystem::path(VARNOK_SOURCE_DIR);
    CatalogueServer server;
    server.base_url = base;
    return fetch_versions(server, fallback);
  };
  bodies.list_cached_varnok_versions = [platform](const std::vector<DownloadVersionRequest>& r) {
    return Result<CachedVarnokVersions>(list_cached_versions(r, platform->cache, inspect_image));
  };
  bodies.find_default_varnok_image_path = [platform] {
    return find_default_image(platform->cache, detect_image_format);
  };
  bodies.download_varnok_version = [platform, &shared](const DownloadVersionRequest& request,
                                                       EventSink& events) {
    const DownloadServices services{platform->cache, inspect_image, platform->sync_file};
    return download_image(request, events, shared.download_cancel, services);
  };
}

// A flash this process may not carry out itself goes to the platform's card writer, which
// answers as the job here would. The claims are kept until the writer has answered: its card
// threads end with its process.
template <typename Answer>
Result<Answer> run_in_card_writer(CardWriter& writer, std::string_view command, const Json& args,
                                  EventSink& events, CancelFlag& cancel) {
  const Result<Json> answer = writer.run(command, args, events, cancel);
  if (!answer)
    return fail(answer.error());
  return decode<Answer>(*answer).map_error([](const DecodeError& why) {
    return AppError::output_parse("the card writer's answer: " + why);
  });
}

void wire_flash_elsewhere(CommandBodies& bodies, SharedState& shared, const Platform& platform) {
  bodies.start_flash = [writer = platform->card_writer, &shared](
                           const StartFlashRequest& request, EventSink& events,
                           CardClaim /*kept until the writer answers*/) {
    return run_in_card_writer<StartFlashResult>(
        *writer, "start_flash", {{"request", encode(request)}}, events, shared.flash_cancel);
  };
  bodies.start_flash_cards = [writer = platform->card_writer, &shared](
                                 const StartFlashCardsRequest& request, EventSink& events,
                                 CardClaims /*kept until the writer answers*/) {
    return run_in_card_writer<StartFlashCardsResult>(
        *writer, "start_flash_cards", {{"request", encode(request)}}, events, shared.flash_cancel);
  };
}

void wire_flash(CommandBodies& bodies, SharedState& shared, const Platform& platform,
                const ImageOpener& open_image) {
  if (platform->card_writer)
    return wire_flash_elsewhere(bodies, shared, platform);
  if (!platform->storage || !platform->devices)
    return;
  auto memo = std::make_shared<ChecksumMemo>();
  bodies.start_flash = [platform, memo, open_image, &shared](const StartFlashRequest& request,
                                                             EventSink& events, CardClaim claim) {
    FlashJobServices services{*platform->storage,
                              *platform->devices,
                              events,
                              shared,
                              *memo,
                              process_environment,
                              {{request.target_device, std::move(claim)}}};
    services.open_image = open_image;
    return run_flash_job(request, services);
  };
  bodies.start_flash_cards = [platform, memo, open_image, &shared](
                                 const StartFlashCardsRequest& request, EventSink& events,
                                 CardClaims claims) {
    FlashJobServices services{*platform->storage,  *platform->devices, events, shared, *memo,
                              process_environment, std::move(claims)};
    services.open_image = open_image;
    return run_flash_cards_command(request, services);
  };
}

PlatformServices platform_services(const AppOptions& options) {
  return make_platform_services(PlatformOptions{.list_all_disks = options.list_all_disks,
                                                .list_loop_devices = options.list_loop_devices});
}

}  // namespace

CommandBodies make_command_bodies(SharedState& shared, const AppOptions& options) {
  // Sources hold references into each other (the Wi-Fi source uses the runner), so every body
  // keeps the whole set alive.
  const Platform platform = std::make_shared<PlatformServices>(platform_services(options));
  CommandBodies bodies;
  if (platform->wifi) {
    bodies.list_wifi_networks = [platform] { return scan_wifi_networks(*platform->wifi); };
  }
  if (platform->storage)
    make_storage_bodies(platform->storage, bodies);
  wire_catalogue(bodies, shared, options, platform);
  wire_flash(bodies, shared, platform, options.open_image);
  bodies.diagnose_flash_targets = [] {
    return Result<std::string>(
        cli::diagnosis_text(cli::this_machine("varnok-flasher " VARNOK_APP_VERSION)));
  };
  // Last, so the machine stays awake around whatever body serves the two long commands.
  if (platform->stay_awake && options.watch_long_jobs)
    watch_long_jobs(bodies, platform->stay_awake);
  return bodies;
}

std::function<Result<std::vector<CardOutcome>>(const MultiFlashRequest&, EventSink&)>
make_multi_flash_runner(SharedState& shared, const AppOptions& options) {
  const Platform platform = std::make_shared<PlatformServices>(platform_services(options));
  if (platform->card_writer) {
    return [](const MultiFlashRequest&, EventSink&) -> Result<std::vector<CardOutcome>> {
      return fail(AppError::command_failed(
          std::string(kCardWriterLabel),
          "the card writer takes one card per run; write the cards one after the other, or run "
          "varnok-flasher-cli as root to write them all at once"));
    };
  }
  if (!platform->storage || !platform->devices)
    return {};
  auto memo = std::make_shared<ChecksumMemo>();
  return [platform, memo, &shared](const MultiFlashRequest& request, EventSink& events) {
    shared.flash_cancel.clear();
    const std::unique_ptr<JobWatch> awake =
        platform->stay_awake ? platform->stay_awake->watch(LongJob::Flash) : nullptr;
    const FlashJobServices services{*platform->storage, *platform->devices, events, shared, *memo,
                                    process_environment};
    return run_multi_flash_job(request, services);
  };
}

std::function<Result<CachedImageFiles>()> make_cached_image_lister(const AppOptions& options) {
  const Platform platform = std::make_shared<PlatformServices>(platform_services(options));
  return [platform] { return list_cached_image_files(platform->cache, inspect_image); };
}

}  // namespace varnok
