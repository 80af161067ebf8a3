/*
 * Runs one parsed command line by turning its subcommand into dispatcher commands and printing
 * their answers. CliApp::run fixes the output mode and builds the progress display, then hands
 * over to one handler; handlers go through call or call_cancelable, and both end in call_text,
 * which blocks until the reply is there. While it blocks, on_event takes the dispatcher's events
 * and draws progress, so the displays are shared under display_mutex_. Progress and questions go
 * to the error stream, which leaves the output stream to answers. A flash reads the password,
 * checks the image, cards and rights, asks, and only then sends the command that writes.
 */
#include "app/cli/cli_app.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iomanip>
#include <istream>
#include <ostream>
#include <thread>

#include "app/cli/diagnose.h"
#include "core/app/app_error_text.h"
#include "core/app/event_sink.h"
#include "core/app/json_codec.h"
#include "core/flashing/flash_steps.h"

namespace varnok::cli {
namespace {

// Longest time an interrupt goes unnoticed in call_text. It does not delay finished commands, as
// the wait returns as soon as the answer is ready.
constexpr auto kInterruptPoll = std::chrono::milliseconds(100);
constexpr std::string_view kNoRightsMessage =
    "Writing a card needs administrator rights, which this program cannot ask for here: run "
    "varnok-flasher-cli as an administrator (root), or install the Varnok Flasher package, whose "
    "card writer asks for them.";

// Uses decimal units: divides by 1000 until the value is below 1000 or the units run out.
// 31914983424 is divided three times and gives "31.9 GB"; 999 stays "999 B" without decimals,
// because whole bytes have no fraction; 5000 TB stays "5000.0 TB", since TB is the last unit.
std::string size_text(std::uint64_t bytes) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1000 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  std::ostringstream text;
  text << std::fixed << std::setprecision(unit == 0 ? 0 : 1) << value << " " << units[unit];
  return text.str();
}

// Reads up to the first newline and drops one trailing carriage return, so a line saved with
// Windows endings gives the same text. Other white space is kept, as it may belong to a password.
// At the end of input the result is an empty string, not an error.
std::string first_line(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return line;
}

// The error may be read only when there is no result, so the test for a missing result has to come
// first.
bool is_canceled(const CardOutcome& outcome) {
  return !outcome.result && outcome.result.error().kind() == ErrorKind::FlashCanceled;
}

std::string describe_success(const StartFlashResult& result) {
  if (result.hotspot_mode)
    return "hotspot mode";
  return "Wi-Fi settings written to " + result.wifi_file_path.value_or("");
}

// Hands the job's events to the front end as the dispatcher's sink does.
class ForwardingSink final : public EventSink {
 public:
  explicit ForwardingSink(CliApp& app) : app_(app) {}
  void emit(std::string_view event, std::string payload_json) noexcept override {
    try {
      app_.on_event(event, payload_json);
    } catch (...) {
      // Progress output is best effort.
    }
  }

 private:
  CliApp& app_;
};

}  // namespace

void CliApp::on_event(std::string_view name, const std::string& payload_json) {
  // Held for the whole event: it keeps two event lines from mixing and keeps run_multi_flash from
  // replacing or finishing a display while it is being drawn.
  std::lock_guard lock(display_mutex_);
  if (print_events_) {
    // The name is dumped through Json to get its quotes and escapes, while the payload goes out as
    // it came because it is JSON text already. Each event is one flushed line, so a program
    // reading the stream can act on it at once.
    streams_.err << R"({"event": )" << Json(std::string(name)).dump() << R"(, "payload": )"
                 << payload_json << "}\n"
                 << std::flush;
  }
  if (!show_progress_ || !display_)
    return;
  // Parsed with exceptions turned off: text that is not JSON comes back as a discarded value and
  // the event is dropped, as lost progress must not stop the command.
  const Json payload = Json::parse(payload_json, nullptr, false);
  if (payload.is_discarded())
    return;
  ProgressUpdate update;
  // A phase in the payload wins. Without one, a download-progress event is shown as "download" and
  // any other event with an empty phase.
  update.phase = payload.value("phase", std::string(name == "download-progress" ? "download" : ""));
  update.message = payload.value("message", std::string());
  // The inner lookup is the fallback of the outer one: bytesWritten if present, else
  // bytesReceived, else 0. One display thus serves both flash and download events.
  update.done = payload.value("bytesWritten", payload.value("bytesReceived", std::uint64_t{0}));
  update.total = payload.value("totalBytes", std::uint64_t{0});
  update.percent = payload.value("percent", 0u);
  if (name == kFlashCardEndedEvent) {
    erased_[payload.value("device", std::string())] = payload.value("erased", false);
    return;
  }
  const std::string card = payload.value("device", std::string());
  // Once run_multi_flash has set card_display_, an event that names a device is drawn for that
  // card. Events without a device still go to the single display.
  if (card_display_ && !card.empty()) {
    card_display_->show(card, update, Clock::now());
    return;
  }
  display_->show(update, Clock::now());
}

CommandAnswer CliApp::call(std::string_view command, const Json& args) {
  return call_text(command, args.is_null() ? std::string() : args.dump(), {});
}

CommandAnswer CliApp::call_cancelable(std::string_view command, const Json& args,
                                      std::string_view cancel_command) {
  return call_text(command, args.dump(), cancel_command);
}

// Turns the dispatcher's callback into a blocking call: the callback fulfils a promise and this
// thread waits on its future. The promise lives on this stack and is captured by reference, so the
// function must not return before the reply has come; the wait therefore has no time limit, even
// after a cancel was sent.
CommandAnswer CliApp::call_text(std::string_view command, const std::string& args_json,
                                std::string_view cancel_command) {
  std::promise<CommandAnswer> answer;
  std::future<CommandAnswer> future = answer.get_future();
  dispatcher_.dispatch(command, args_json,
                       [&answer](CommandAnswer reply) { answer.set_value(std::move(reply)); });
  // An empty cancel command counts as already sent, so an interrupt is then ignored here. This
  // also ends the recursion below: the cancel itself goes through call, which passes no cancel
  // command.
  bool cancel_sent = cancel_command.empty();
  while (future.wait_for(kInterruptPoll) != std::future_status::ready) {
    // Sending the cancel does not end the loop. The canceled command still has to answer, and that
    // answer decides what is reported and which exit code is used.
    if (!cancel_sent && interrupted_.load()) {
      call(cancel_command, Json());
      cancel_sent = true;
    }
  }
  return future.get();
}

// Closes the progress display before printing, so the message does not land in a progress line. A
// CommandAnswer carries its error as text only, so the error kind is recovered from the message: a
// canceled flash or download exits with 3, everything else with 1.
int CliApp::report_failure(const std::string& message) {
  if (display_)
    display_->finish();
  streams_.err << message << "\n";
  // A cancel may carry a note (a card still finishing a write): it is a cancel all the same.
  const ErrorKind kind = app_error_from_message(message).kind();
  return kind == ErrorKind::FlashCanceled || kind == ErrorKind::DownloadCanceled ? kCanceled
                                                                                 : kFailure;
}

// With --json the whole answer is printed and print_human is not called, so anything said only in
// that callback is missing from JSON output. The return value is the handler's exit code, which is
// why callers rule out errors first.
int CliApp::print_answer(const Json& answer, const std::function<void(const Json&)>& print_human) {
  if (json_output_) {
    streams_.out << answer.dump(2) << "\n";
  } else {
    print_human(answer);
  }
  return kSuccess;
}

int CliApp::run(const CliArguments& arguments) {
  print_events_ = arguments.events;
  json_output_ = arguments.json;
  show_progress_ = !arguments.events && !arguments.json;
  // Must exist before a handler runs: run_download, run_flash and report_cards call finish on it
  // without a null check.
  display_ = std::make_unique<ProgressDisplay>(streams_.err, streams_.err_is_terminal);
  switch (arguments.subcommand) {
    case Subcommand::Invoke:
      return run_invoke(arguments);
    case Subcommand::Targets:
      return run_targets(arguments);
    case Subcommand::Wifi:
      return run_wifi(arguments);
    case Subcommand::Versions:
      return run_versions(arguments);
    case Subcommand::Cached:
      return run_cached(arguments);
    case Subcommand::Download:
      return run_download(arguments);
    case Subcommand::Flash:
      return run_flash(arguments);
    case Subcommand::Diagnose:
      print_diagnosis(this_machine(version_text()), streams_.out);
      return kSuccess;
  }
  return kBadUsage;
}

// Passes the argument text on unparsed, empty when none was given, so the dispatcher judges it.
// The answer is printed as compact JSON on one line whether or not --json was given.
int CliApp::run_invoke(const CliArguments& arguments) {
  show_progress_ = false;
  const CommandAnswer reply = call_text(arguments.command, arguments.command_args, {});
  if (!reply) {
    streams_.err << reply.error() << "\n";
    return kFailure;
  }
  streams_.out << reply->dump() << "\n";
  return kSuccess;
}

int CliApp::run_targets(const CliArguments&) {
  const CommandAnswer answer = call("list_flash_targets", Json());
  if (!answer)
    return report_failure(answer.error());
  return print_answer(*answer, [this](const Json& targets) {
    if (targets.empty())
      streams_.out << "No removable disks found.\n";
    for (const Json& target : targets) {
      // std::setw holds only for the next item written, so it is repeated for each column; the
      // last column, the name, is left without a width.
      streams_.out << std::left << std::setw(16) << target.value("device", "") << std::setw(16)
                   << target.value("storageKind", "") << std::setw(10)
                   << size_text(target.value("sizeBytes", std::uint64_t{0}))
                   << target.value("displayName", "") << "\n";
    }
  });
}

int CliApp::run_wifi(const CliArguments&) {
  const CommandAnswer answer = call("list_wifi_networks", Json());
  if (!answer)
    return report_failure(answer.error());
  return print_answer(*answer, [this](const Json& scan) {
    // A missing notice becomes null and so fails the is_object test. A notice replaces the "No
    // Wi-Fi networks found." line, since it already tells the user something about the scan, but
    // any networks listed are still printed after it.
    const Json notice = scan.value("notice", Json());
    if (notice.is_object()) {
      streams_.out << notice.value("message", "") << "\n";
      if (notice["settingsLink"].is_string())
        streams_.out << "Settings: " << notice["settingsLink"].get<std::string>() << "\n";
    } else if (scan["networks"].empty()) {
      streams_.out << "No Wi-Fi networks found.\n";
    }
    for (const Json& network : scan["networks"]) {
      streams_.out << network.value("ssid", "");
      if (network["signalDbm"].is_number()) {
        streams_.out << " (" << network["signalDbm"].get<int>() << " dBm)";
      }
      streams_.out << "\n";
    }
  });
}

int CliApp::run_versions(const CliArguments&) {
  const CommandAnswer answer = call("list_varnok_versions", Json());
  if (!answer)
    return report_failure(answer.error());
  return print_answer(*answer, [this](const Json& versions) {
    for (const Json& version : versions) {
      streams_.out << version.value("versionName", "")
                   << (version.value("requiresAuth", false) ? "  (sign-in required)" : "") << "\n";
    }
  });
}

// Takes two commands, because the cache is asked about by version name and URL, which come from
// the catalogue. If the catalogue listing fails for whatever reason, the offline listing takes
// over instead of reporting the failure straight away.
int CliApp::run_cached(const CliArguments&) {
  const CommandAnswer versions = call("list_varnok_versions", Json());
  if (!versions)
    return run_cached_offline(versions.error());
  Json requests = Json::array();
  for (const Json& version : *versions) {
    requests.push_back({{"versionName", version["versionName"]}, {"url", version["url"]}});
  }
  const CommandAnswer answer = call("list_cached_varnok_versions", {{"requests", requests}});
  if (!answer)
    return report_failure(answer.error());
  return print_answer(*answer, [this](const Json& cached) {
    for (const Json& name : cached["downloadedVersions"]) {
      streams_.out << name.get<std::string>() << "  downloaded\n";
    }
    for (const Json& name : cached["resumableVersions"]) {
      streams_.out << name.get<std::string>() << "  resumable\n";
    }
  });
}

// Without the catalogue no version name is known: the download folder's images are listed by
// their files, which is what a flash takes anyway.
int CliApp::run_cached_offline(const std::string& catalogue_error) {
  // The lister is optional in the constructor, and calling an empty std::function would throw.
  // Without one, the catalogue's error is the result.
  if (!cached_images_)
    return report_failure(catalogue_error);
  const Result<CachedImageFiles> files = cached_images_();
  if (!files)
    return report_failure(catalogue_error + "\n" + files.error().message());
  // Goes to the error stream, so that with --json the output stream still holds nothing but the
  // JSON document.
  streams_.err << "The catalogue cannot be reached (" << catalogue_error
               << "); listing the images in " << path_text(files->folder) << " by their files.\n";
  const auto as_texts = [](const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> texts;
    for (const std::filesystem::path& path : paths)
      texts.push_back(path_text(path));
    return texts;
  };
  // The keys differ from the online answer on purpose of content: these lists hold file paths, the
  // online ones hold version names. A script reading the JSON can tell the two cases apart by the
  // keys.
  const Json answer = {{"folder", path_text(files->folder)},
                       {"downloadedImages", as_texts(files->downloaded)},
                       {"resumableImages", as_texts(files->resumable)}};
  return print_answer(answer, [this](const Json& listed) {
    if (listed["downloadedImages"].empty() && listed["resumableImages"].empty())
      streams_.out << "No images downloaded in " << listed["folder"].get<std::string>() << ".\n";
    for (const Json& path : listed["downloadedImages"])
      streams_.out << path.get<std::string>() << "  downloaded\n";
    for (const Json& path : listed["resumableImages"])
      streams_.out << path.get<std::string>() << "  resumable\n";
  });
}

// Only the first line counts, from a file as from standard input. No source at all gives an empty
// password, not an error; so does an empty file. Reading from standard input uses up one line,
// which matters to run_flash, where the erase question may read the next one.
tl::expected<std::string, std::string> CliApp::read_password(const CliArguments& arguments) {
  switch (arguments.password_source) {
    case PasswordSource::None:
      return std::string();
    case PasswordSource::Stdin:
      return first_line(streams_.in);
    case PasswordSource::File: {
      std::ifstream file(arguments.password_file, std::ios::binary);
      if (!file)
        return tl::unexpected("cannot read the password file " + arguments.password_file);
      return first_line(file);
    }
  }
  return std::string();
}

int CliApp::run_download(const CliArguments& arguments) {
  const CommandAnswer versions = call("list_varnok_versions", Json());
  if (!versions)
    return report_failure(versions.error());
  // The name must match exactly, including case. The URL sent with the request comes from this
  // catalogue entry, never from the command line.
  const auto found = std::find_if(versions->begin(), versions->end(), [&](const Json& version) {
    return version.value("versionName", "") == arguments.version;
  });
  if (found == versions->end()) {
    return report_failure("The catalogue offers no version " + arguments.version + ".");
  }
  Json request = {{"versionName", (*found)["versionName"]}, {"url", (*found)["url"]}};
  // Credentials are sent whenever a user name was given, even if the entry does not ask for them.
  // The opposite case, an entry that requires sign-in without a user name, ends as bad usage
  // before any download starts.
  if (arguments.username) {
    auto password = read_password(arguments);
    if (!password)
      return report_failure(password.error());
    request["auth"] = {{"username", *arguments.username}, {"password", *password}};
  } else if (found->value("requiresAuth", false)) {
    streams_.err << "Version " << arguments.version
                 << " requires sign-in: give --username and --password-file or --password-stdin.\n";
    return kBadUsage;
  }
  const CommandAnswer answer =
      call_cancelable("download_varnok_version", {{"request", request}}, "cancel_download");
  if (!answer)
    return report_failure(answer.error());
  display_->finish();
  return print_answer(*answer, [this](const Json& result) {
    streams_.out << (result.value("alreadyDownloaded", false) ? "Already downloaded: "
                                                              : "Downloaded: ")
                 << result.value("imagePath", "") << "\n";
  });
}

namespace {

// The flash's own opening of the image, before any question: a folder this user may not enter is
// not readable, which is not the same as missing.
tl::expected<void, std::string> check_image(const std::string& image) {
  // The opened image is used only for its outcome and is released when this function returns; the
  // flash command gets the path and not this handle.
  const Result<ImageSource> opened = open_named_image(image, {});
  if (opened)
    return {};
  if (opened.error().kind() == ErrorKind::ImageNotFound)
    return tl::unexpected("The image " + image + " does not exist.");
  if (const IoError* io = opened.error().io_error())
    return tl::unexpected("The image " + image + " is not readable: " + io->text() + ".");
  return tl::unexpected(opened.error().message());
}

}  // namespace

tl::expected<std::vector<CliApp::NamedCard>, std::string> CliApp::check_before_asking(
    const CliArguments& arguments) {
  if (auto image = check_image(arguments.image); !image)
    return tl::unexpected(image.error());
  const CommandAnswer listed = call("list_flash_targets", Json());
  if (!listed)
    return tl::unexpected(listed.error());
  std::vector<NamedCard> cards;
  // Keeps the order of the command line, so cards.front() belongs to arguments.targets.front() in
  // run_flash. The device text has to equal the listed one exactly. One unlisted device fails the
  // whole run before anything is asked or written.
  for (const std::string& device : arguments.targets) {
    const auto target = std::find_if(listed->begin(), listed->end(), [&](const Json& t) {
      return t.value("device", "") == device;
    });
    if (target == listed->end()) {
      return tl::unexpected("No disk " + device +
                            " is listed; `varnok-flasher-cli targets` shows the cards that are.");
    }
    // The identity pins the card the user is asked about: another card put in the reader
    // while the question is open is refused, not erased.
    cards.push_back({device,
                     target->value("displayName", device) + ", " +
                         size_text(target->value("sizeBytes", std::uint64_t{0})),
                     target->value("identity", "")});
  }
  // Rights last: the question comes only when the cards can be written once it is answered.
  const CommandAnswer elevated = call("is_flash_elevated", Json());
  if (!elevated)
    return tl::unexpected(elevated.error());
  // Compared with the JSON value true, so null, a number or a string counts as no rights.
  if (*elevated != Json(true))
    return tl::unexpected(std::string(kNoRightsMessage));
  return cards;
}

bool CliApp::confirm_erase(const CliArguments& arguments, const std::vector<NamedCard>& cards) {
  if (arguments.yes)
    return true;
  if (cards.size() == 1) {
    streams_.err << "All data on " << cards[0].description << " will be erased. Continue? [y/N] ";
  } else {
    streams_.err << "All data on these " << cards.size() << " cards will be erased:\n";
    for (const NamedCard& card : cards)
      streams_.err << "  " << card.device << ": " << card.description << "\n";
    streams_.err << "Continue? [y/N] ";
  }
  streams_.err << std::flush;
  const std::string reply = first_line(streams_.in);
  // Anything but these four spellings is a no, including "Yes", a leading space, and the empty
  // text that first_line gives when the input has ended. A run without a terminal or --yes
  // therefore does not erase by accident of empty input.
  return reply == "y" || reply == "Y" || reply == "yes" || reply == "YES";
}

int CliApp::run_flash(const CliArguments& arguments) {
  // Read before the question, because both may come from standard input: with --password-stdin the
  // first line is the password and the second the answer to "Continue?".
  auto password = read_password(arguments);
  if (!password)
    return report_failure(password.error());
  const auto cards = check_before_asking(arguments);
  if (!cards)
    return report_failure(cards.error());
  // A refusal exits with 3, like an interrupt, so scripts can tell it from a failed flash.
  if (!confirm_erase(arguments, *cards)) {
    streams_.err << "Nothing was written.\n";
    return kCanceled;
  }
  if (arguments.targets.size() > 1)
    return run_multi_flash(arguments, *password, *cards);
  // The identity seen when the user was asked travels with the device name, since the name alone
  // could by now mean another card. A missing --bssid is sent as null rather than left out.
  Json request = {{"imagePath", arguments.image},
                  {"targetDevice", arguments.targets.front()},
                  {"ssid", arguments.ssid},
                  {"password", *password},
                  {"bssid", arguments.bssid ? Json(*arguments.bssid) : Json()},
                  {"targetIdentity", cards->front().identity}};
  const CommandAnswer answer =
      call_cancelable("start_flash", {{"request", request}}, "cancel_flash");
  if (!answer)
    return report_failure(answer.error());
  display_->finish();
  return print_answer(*answer, [this](const Json& result) {
    if (result.value("hotspotMode", false)) {
      streams_.out << "Done. Hotspot mode: the device starts its own Wi-Fi network varnok.\n";
    } else {
      streams_.out << "Done. Wi-Fi settings written to " << result.value("wifiFilePath", "")
                   << "\n";
    }
  });
}

}  // namespace varnok::cli

namespace varnok::cli {

int CliApp::run_multi_flash(const CliArguments& arguments, const std::string& password,
                            const std::vector<NamedCard>& cards) {
  {
    // Set under the lock and before the command is sent, so the first card event already finds the
    // display that has a place for each card.
    std::lock_guard lock(display_mutex_);
    card_display_ = std::make_unique<MultiCardDisplay>(streams_.err, streams_.err_is_terminal,
                                                       arguments.targets);
  }
  Json targets = Json::array();
  for (const NamedCard& card : cards)
    targets.push_back({{"device", card.device}, {"identity", card.identity}});
  const Json request = {{"imagePath", arguments.image},
                        {"targets", std::move(targets)},
                        {"ssid", arguments.ssid},
                        {"password", password},
                        {"bssid", arguments.bssid ? Json(*arguments.bssid) : Json()}};
  const CommandAnswer answer =
      call_cancelable("start_flash_cards", {{"request", request}}, "cancel_flash");
  {
    // Finished under the lock and before any result is printed, as an event may still be drawing
    // when the answer arrives.
    std::lock_guard lock(display_mutex_);
    card_display_->finish();
  }
  // An error here means the command as a whole failed. Cards that failed one by one come inside a
  // successful answer and are sorted out below.
  if (!answer)
    return report_failure(answer.error());
  const auto run = decode<StartFlashCardsResult>(*answer);
  if (!run)
    return report_failure("the several-card answer: " + run.error());
  std::vector<CardOutcome> outcomes;
  // Guards erased_, which on_event writes. The lock is still held while report_cards runs, and
  // std::mutex is not recursive, so report_cards must not take it again.
  std::lock_guard lock(display_mutex_);
  for (const FlashCardOutcome& card : run->cards) {
    // The answer has no hotspot flag for a card: a card that succeeded without a Wi-Fi file path
    // is taken to be in hotspot mode. A failed card's error text is turned back into an error with
    // a kind, which is_canceled needs.
    Result<StartFlashResult> result =
        card.ok ? Result<StartFlashResult>(
                      StartFlashResult{card.wifi_config_path, !card.wifi_config_path.has_value()})
                : fail(app_error_from_message(card.error.value_or("")));
    outcomes.push_back({card.device, std::move(result), erased_[card.device]});
  }
  return report_cards(outcomes);
}

// Builds the JSON entry and the text line for each card side by side and prints one of the two
// forms: text lines as the loop goes, JSON as a single array after it.
int CliApp::report_cards(const std::vector<CardOutcome>& outcomes) {
  display_->finish();
  Json summary = Json::array();
  for (const CardOutcome& outcome : outcomes) {
    Json entry = {{"targetDevice", outcome.target_device}, {"ok", outcome.result.has_value()}};
    std::string line = outcome.target_device + ": ";
    if (outcome.result) {
      entry["result"] = encode(*outcome.result);
      line += "OK, " + describe_success(*outcome.result);
    } else {
      entry["error"] = outcome.result.error().message();
      line += "failed: " + outcome.result.error().message();
      // A cancel can come while the cards are cleaned one after the other: say which are blank.
      if (is_canceled(outcome)) {
        entry["erased"] = outcome.erased;
        line += outcome.erased ? " The card was cleaned: what it held is gone."
                               : " The card was not touched.";
      }
    }
    summary.push_back(std::move(entry));
    if (!json_output_)
      streams_.out << line << "\n";
  }
  if (json_output_)
    streams_.out << summary.dump(2) << "\n";
  const bool canceled = std::any_of(outcomes.begin(), outcomes.end(), is_canceled);
  const bool all_ok = std::all_of(outcomes.begin(), outcomes.end(),
                                  [](const CardOutcome& outcome) { return outcome.result; });
  // A cancel outranks the other results: one card OK, one failed and one canceled exits with 3,
  // one OK and one failed with 1. Only when every card succeeded is the exit code 0.
  return canceled ? kCanceled : all_ok ? kSuccess : kFailure;
}

}  // namespace varnok::cli
