#include "app/command_wiring.h"

#include <cstdlib>

#include "app/cli/diagnose.h"
#include "core/app/environment_lookup.h"
#include "core/app/job_watch.h"
#include "core/app/writer_protocol.h"
#include "core/catalogue/catalogue.h"
#include "core/catalogue/download.h"
#include "core/catalogue/image_cache.h"
#include "core/flashing/flash_cards_command.h"
#include "core/flashing/flash_job.h"
#include "core/flashing/flash_steps.h"
#include "core/flashing/wifi_config.h"
#include "core/image/image_reader.h"
#include "core/storage/storage_bodies.h"
#include "core/wifi/wifi_scan.h"
#include "platform/platform_services.h"

namespace varnok {
namespace {

using Platform = std::shared_ptr<const PlatformServices>;

void wire_catalogue(CommandBodies& bodies, SharedState& shared, const AppOptions& options,
                    const Platform& platform) {
  // The base address is copied because `options` is only a reference and may be gone when the body
  // runs.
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
    // Downloads watch `download_cancel` and flashes watch `flash_cancel`, so each is cancelled on
    // its own.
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
  // An error from the writer is passed on unchanged; an answer that arrives but does not decode as
  // `Answer` becomes an output-parse error instead.
  const Result<Json> answer = writer.run(command, args, events, cancel);
  if (!answer)
    return fail(answer.error());
  return decode<Answer>(*answer).map_error([](const DecodeError& why) {
    return AppError::output_parse("the card writer's answer: " + why);
  });
}

// The claims of a run's cards, whichever of the two start commands brought them.
CardClaims card_claims(const StartFlashRequest& request, CardClaim claim) {
  return {{request.target_device, std::move(claim)}};
}
CardClaims card_claims(const StartFlashCardsRequest&, CardClaims claims) {
  return claims;
}

// One body for either start command: the flash job in this process, or the platform's card
// writer when this process may not write cards itself.
template <typename Request, typename Answer, typename Claims>
void wire_flash_command(std::function<Result<Answer>(const Request&, EventSink&, Claims)>& body,
                        std::string_view writer_command,
                        Result<Answer> (*run)(const Request&, const FlashJobServices&),
                        SharedState& shared, const Platform& platform,
                        const std::shared_ptr<ChecksumMemo>& memo, const ImageOpener& open_image) {
  if (platform->card_writer) {
    body = [writer = platform->card_writer, &shared, writer_command](
               const Request& request, EventSink& events,
               Claims /*kept until the writer answers*/) -> Result<Answer> {
      // What the writer would refuse at once is refused before a password is asked for. The
      // writer opens the image as this user too, so what is seen here is what it will see.
      if (auto status = check_before_elevating(request.image_path, request.ssid, request.password,
                                               request.bssid);
          !status)
        return fail(status.error());
      return run_in_card_writer<Answer>(*writer, writer_command, {{"request", encode(request)}},
                                        events, shared.flash_cancel);
    };
    return;
  }
  body = [platform, memo, &shared, run, open_image](const Request& request, EventSink& events,
                                                    Claims claims) {
    FlashJobServices services{*platform->storage,
                              *platform->devices,
                              events,
                              shared,
                              *memo,
                              process_environment,
                              card_claims(request, std::move(claims))};
    services.open_image = open_image;
    return run(request, services);
  };
}

void wire_flash(CommandBodies& bodies, SharedState& shared, const Platform& platform,
                const ImageOpener& open_image) {
  if (!platform->card_writer && (!platform->storage || !platform->devices))
    return;
  const auto memo = std::make_shared<ChecksumMemo>();
  wire_flash_command(bodies.start_flash, kWriterFlashCommand, &run_flash_job, shared, platform,
                     memo, open_image);
  wire_flash_command(bodies.start_flash_cards, kWriterMultiFlashCommand, &run_flash_cards_command,
                     shared, platform, memo, open_image);
}

PlatformServices platform_services(const AppOptions& options) {
  return make_platform_services(PlatformOptions{.list_all_disks = options.list_all_disks,
                                                .list_loop_devices = options.list_loop_devices,
                                                .admit_target = options.admit_target});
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

std::function<Result<CachedImageFiles>()> make_cached_image_lister(const AppOptions& options) {
  const Platform platform = std::make_shared<PlatformServices>(platform_services(options));
  // Holding the shared pointer keeps the cache settings alive after this function returns.
  return [platform] { return list_cached_image_files(platform->cache, inspect_image); };
}

}  // namespace varnok
