#pragma once

#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace varnok::cli {

enum class Subcommand { Targets, Wifi, Versions, Cached, Download, Flash, Invoke, Diagnose };

enum class PasswordSource { None, File, Stdin };

// --help/-h or --version: the front end prints the usage or its version and runs nothing.
enum class InfoRequest { None, Help, Version };

struct CliArguments {
  InfoRequest info = InfoRequest::None;
  Subcommand subcommand = Subcommand::Targets;
  std::optional<std::string> catalogue_base;
  bool json = false;
  bool events = false;
  bool yes = false;
  bool all_disks = false;  // targets and flash: fixed internal disks too
  // download
  std::string version;
  std::optional<std::string> username;
  // flash
  std::string image;
  // every card to write, in the order given; one card runs the page's own flash command
  std::vector<std::string> targets;
  std::string ssid;
  std::optional<std::string> bssid;
  // the Wi-Fi or download password, never taken from the command line itself
  PasswordSource password_source = PasswordSource::None;
  std::string password_file;
  // invoke
  std::string command;
  std::string command_args;
};

// Why the command line could not be understood; the front end prints it with the usage.
using UsageError = std::string;

tl::expected<CliArguments, UsageError> parse_cli_arguments(const std::vector<std::string>& args);

extern const char* const kUsage;

// "varnok-flasher-cli 1.2.1": the answer to --version.
std::string version_text();

}  // namespace varnok::cli
