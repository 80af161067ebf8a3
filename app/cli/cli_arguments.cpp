/*
 * Turns the words of the command line into a CliArguments, or into a UsageError that says what is
 * wrong. parse_cli_arguments walks the words once, left to right, through a Cursor: take_option
 * handles the options and pulls their values from the same Cursor, the first other word names the
 * subcommand, and the rest are kept as positional arguments. Only after the last word does
 * check_complete judge the whole, so options may stand before or after the subcommand. The help
 * text and the version text are kept here too.
 */
#include "app/cli/cli_arguments.h"

#include <algorithm>
#include <map>
#include <string>

#include "core/flashing/write_and_verify.h"

namespace varnok::cli {

// Plain text that nothing ties to the parser: a change to kSubcommands, take_option or
// check_complete has to be repeated here by hand. The exit codes listed at the end are the values
// of ExitCode in cli_app.h.
const char* const kUsage =
    "usage: varnok-flasher-cli [--catalogue-base URL] [--json] [--events] COMMAND ...\n"
    "       varnok-flasher-cli --help | -h | --version\n"
    "\n"
    "commands:\n"
    "  targets [--all-disks]        list the disks that may be flashed; --all-disks adds fixed\n"
    "                               internal disks (never the system's own)\n"
    "  wifi                         list the visible Wi-Fi networks\n"
    "  versions                     list the versions the catalogue offers\n"
    "  cached                       list downloaded and resumable versions; without the\n"
    "                               catalogue, the image files in the download folder\n"
    "  download VERSION [--username U (--password-file F | --password-stdin)]\n"
    "                               download a catalogue version into the image cache\n"
    "  flash --image PATH --target DEVICE [--target DEVICE ...] [--ssid S] [--bssid B]\n"
    "        [--password-file F | --password-stdin] [--yes] [--all-disks]\n"
    "                               write, verify and configure one or more cards; without\n"
    "                               --ssid the device starts in hotspot mode\n"
    "  invoke COMMAND [JSON-ARGS]   run one of the page's commands and print its JSON answer\n"
    "  diagnose                     print the program, system, elevation and every disk with\n"
    "                               why it is or is not offered, for a bug report\n"
    "\n"
    "The Wi-Fi password is read from a file or standard input, never from the command line,\n"
    "where other users could see it in the process list.\n"
    "\n"
    "environment (Linux):\n"
    "  VARNOK_LIST_ALL_DISKS        when set, as --all-disks on every command that lists disks\n"
    "  VARNOK_LIST_LOOP_DEVICES     when set, loop devices are listed too (e.g. an image file\n"
    "                               attached with losetup)\n"
    "\n"
    "exit codes: 0 success, 1 failure, 2 bad usage, 3 canceled\n";

std::string version_text() {
  return std::string("varnok-flasher-cli ") + VARNOK_APP_VERSION;
}

namespace {

// Asked for anywhere an option may stand, they win over whatever else the line holds.
std::optional<InfoRequest> info_request(const std::string& arg) {
  if (arg == "--help" || arg == "-h")
    return InfoRequest::Help;
  if (arg == "--version")
    return InfoRequest::Version;
  return std::nullopt;
}

// Looked up by exact, case-sensitive name, so "Flash" is an unknown command. A new entry also
// needs a case in CliApp::run, and limits in check_complete if it takes positional arguments.
const std::map<std::string, Subcommand, std::less<>> kSubcommands = {
    {"targets", Subcommand::Targets},   {"wifi", Subcommand::Wifi},
    {"versions", Subcommand::Versions}, {"cached", Subcommand::Cached},
    {"download", Subcommand::Download}, {"flash", Subcommand::Flash},
    {"invoke", Subcommand::Invoke},     {"diagnose", Subcommand::Diagnose}};

// Keeps a reference to the argument list, which must outlive it. The loop in parse_cli_arguments
// and take_option share one Cursor, so a value taken for an option is not seen again as a word of
// its own.
class Cursor {
 public:
  explicit Cursor(const std::vector<std::string>& args) : args_(args) {}
  bool done() const { return index_ >= args_.size(); }
  // Does not check the range: call it only when done() is false.
  const std::string& next() { return args_[index_++]; }
  // Takes the next word whatever it looks like, so a network name may begin with dashes: "--ssid
  // --yes" sets the name to "--yes" and does not answer the erase question.
  tl::expected<std::string, UsageError> value_of(const std::string& option) {
    if (done())
      return tl::unexpected<UsageError>("option " + option + " needs a value");
    return next();
  }

 private:
  const std::vector<std::string>& args_;
  std::size_t index_ = 0;
};

// Allows one source per command line; giving the same option twice is refused as well.
// PasswordSource::None doubles as the mark for "not chosen yet".
tl::expected<void, UsageError> set_password_source(CliArguments& parsed, PasswordSource source) {
  if (parsed.password_source != PasswordSource::None) {
    return tl::unexpected<UsageError>(
        "give the password either with --password-file or --password-stdin");
  }
  parsed.password_source = source;
  return {};
}

// Takes one option of the subcommands; false when `option` is none of them.
tl::expected<bool, UsageError> take_option(CliArguments& parsed, const std::string& option,
                                           Cursor& cursor) {
  // Generic over the field type, so the same code fills plain strings and optional ones. A
  // repeated option overwrites the earlier value: "--ssid a --ssid b" leaves "b".
  const auto assign = [&](auto& field) -> tl::expected<bool, UsageError> {
    auto value = cursor.value_of(option);
    if (!value)
      return tl::unexpected(value.error());
    field = *value;
    return true;
  };
  if (option == "--catalogue-base")
    return assign(parsed.catalogue_base);
  if (option == "--image")
    return assign(parsed.image);
  if (option == "--target") {
    auto value = cursor.value_of(option);
    if (!value)
      return tl::unexpected(value.error());
    // Compares the device text as typed. Names have to be unique because a run of several cards
    // keeps its state per device name. The check stands before the limit, so a repeated name is
    // reported as such even when the list is full.
    if (std::find(parsed.targets.begin(), parsed.targets.end(), *value) != parsed.targets.end())
      return tl::unexpected<UsageError>("the card " + *value + " is named twice");
    // Equality is enough, as targets grow by one at a time and only here.
    if (parsed.targets.size() == kMaxCardsPerRun) {
      return tl::unexpected<UsageError>("at most " + std::to_string(kMaxCardsPerRun) +
                                        " --target in one run");
    }
    parsed.targets.push_back(*value);
    return true;
  }
  if (option == "--ssid")
    return assign(parsed.ssid);
  if (option == "--bssid")
    return assign(parsed.bssid);
  if (option == "--username")
    return assign(parsed.username);
  if (option == "--password-file") {
    auto source = set_password_source(parsed, PasswordSource::File);
    if (!source)
      return tl::unexpected(source.error());
    return assign(parsed.password_file);
  }
  if (option == "--password-stdin") {
    return set_password_source(parsed, PasswordSource::Stdin).map([] { return true; });
  }
  // Refused by name so that the user learns what to use instead; otherwise it would end as a mere
  // unknown option.
  if (option == "--password") {
    return tl::unexpected<UsageError>(
        "--password is not accepted: use --password-file or --password-stdin");
  }
  // The assignment yields true, which sets the flag and at the same time reports the option as
  // taken.
  if (option == "--json")
    return parsed.json = true;
  if (option == "--events")
    return parsed.events = true;
  if (option == "--yes")
    return parsed.yes = true;
  if (option == "--all-disks")
    return parsed.all_disks = true;
  // Reaches the dispatcher with the other arguments, for `invoke should_reset_preferences`.
  if (option == "--reset")
    return true;
  return false;
}

tl::expected<void, UsageError> check_complete(const CliArguments& parsed,
                                              const std::vector<std::string>& positional) {
  // Limits for positional arguments: download takes exactly 1, invoke 1 or 2, the other
  // subcommands 0. parse_cli_arguments relies on them when it reads positional[0] without a check
  // of its own.
  const std::size_t wanted_min = parsed.subcommand == Subcommand::Download ? 1
                                 : parsed.subcommand == Subcommand::Invoke ? 1
                                                                           : 0;
  const std::size_t wanted_max = parsed.subcommand == Subcommand::Invoke ? 2 : wanted_min;
  if (positional.size() < wanted_min || positional.size() > wanted_max) {
    return tl::unexpected<UsageError>("wrong number of arguments");
  }
  if (parsed.subcommand == Subcommand::Flash && (parsed.image.empty() || parsed.targets.empty())) {
    return tl::unexpected<UsageError>("flash needs --image and --target");
  }
  // Without this check read_password would return an empty password for a missing source, and the
  // sign-in would be tried with it.
  if (parsed.subcommand == Subcommand::Download && parsed.username &&
      parsed.password_source == PasswordSource::None) {
    return tl::unexpected<UsageError>("--username needs --password-file or --password-stdin");
  }
  return {};
}

}  // namespace

tl::expected<CliArguments, UsageError> parse_cli_arguments(const std::vector<std::string>& args) {
  CliArguments parsed;
  Cursor cursor(args);
  std::optional<Subcommand> subcommand;
  std::vector<std::string> positional;
  while (!cursor.done()) {
    const std::string& arg = cursor.next();
    if (const std::optional<InfoRequest> info = info_request(arg)) {
      // Returns at once and skips check_complete, so "flash --help" gives the help and not a
      // complaint about --image. The subcommand is not filled in at this point, so a caller has to
      // look at info first.
      parsed.info = *info;
      return parsed;
    }
    // Only a double dash marks an option. A word with a single dash, other than -h, is taken as
    // the subcommand or as a positional argument.
    if (arg.starts_with("--")) {
      auto taken = take_option(parsed, arg, cursor);
      if (!taken)
        return tl::unexpected(taken.error());
      if (!*taken)
        return tl::unexpected<UsageError>("unknown option " + arg);
    } else if (!subcommand) {
      const auto found = kSubcommands.find(arg);
      if (found == kSubcommands.end())
        return tl::unexpected<UsageError>("unknown command " + arg);
      subcommand = found->second;
    } else {
      positional.push_back(arg);
    }
  }
  if (!subcommand)
    return tl::unexpected<UsageError>("no command given");
  parsed.subcommand = *subcommand;
  if (auto complete = check_complete(parsed, positional); !complete) {
    return tl::unexpected(complete.error());
  }
  if (parsed.subcommand == Subcommand::Download)
    parsed.version = positional[0];
  if (parsed.subcommand == Subcommand::Invoke) {
    parsed.command = positional[0];
    // With one positional argument command_args keeps its default, and CliApp::run_invoke passes
    // that on as it is.
    if (positional.size() == 2)
      parsed.command_args = positional[1];
  }
  return parsed;
}

}  // namespace varnok::cli
