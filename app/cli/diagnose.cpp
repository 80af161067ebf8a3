/*
 * Writes a plain-text report of the program, the system and each disk it knows of, with the reason
 * a disk is or is not offered for flashing. `this_machine` collects the facts and wraps the
 * listings as callables, `print_diagnosis` calls them and prints, and `diagnosis_text` captures
 * the same output in a string. Disks come out in three passes: those offered, those only the
 * --all-disks listing has, and those only the system names. A failed normal listing ends the
 * report early, while a failure of either other source only adds a note at the end.
 */
#include "app/cli/diagnose.h"

#include <algorithm>
#include <cctype>
#include <ostream>
#include <sstream>

#include "app/command_wiring.h"
#include "platform/platform_services.h"

namespace varnok::cli {
namespace {

std::string kind_text(StorageKind kind) {
  switch (kind) {
    case StorageKind::SdCard:
      return "an SD card";
    case StorageKind::LikelySdCard:
      return "likely an SD card (by its name)";
    case StorageKind::MmcCard:
      return "an MMC card";
    case StorageKind::UsbStorage:
      return "USB storage";
    case StorageKind::OtherStorage:
      return "other storage";
  }
  return "unknown";
}

// Whether the listing's `device` is the disk the system calls `name` ("/dev/sdb" is "sdb").
bool names_disk(const std::string& device, const std::string& name) {
  // The character before the matching tail must not be a letter or digit: "/dev/sdb" matches
  // "sdb", but "/dev/nvme0n1" does not match "n1" because a "0" precedes it. The strict size test
  // keeps that index from going below zero.
  return device == name ||
         (device.size() > name.size() &&
          device.compare(device.size() - name.size(), name.size(), name) == 0 &&
          !std::isalnum(static_cast<unsigned char>(device[device.size() - name.size() - 1])));
}

// The pointer refers into `targets`, so it is valid only while that vector lives unchanged; null
// means no match.
const FlashTarget* find_target(const std::vector<FlashTarget>& targets, const std::string& name) {
  const auto found = std::find_if(targets.begin(), targets.end(), [&](const FlashTarget& target) {
    return names_disk(target.device, name);
  });
  return found == targets.end() ? nullptr : &*found;
}

// The reason the listing gave for leaving `name` out; a listing that cannot tell gives the
// possibilities.
std::string reason_for(const std::vector<DiskExclusion>& exclusions, const std::string& name,
                       std::string fallback) {
  // Compared both ways round because `name` may be a listing's device path or the system's short
  // name, and the exclusion may use the other form.
  const auto found = std::find_if(exclusions.begin(), exclusions.end(), [&](const auto& excluded) {
    return names_disk(excluded.disk, name) || names_disk(name, excluded.disk);
  });
  return found != exclusions.end() ? found->reason : fallback;
}

void print_target(std::ostream& out, const FlashTarget& target) {
  out << "  " << target.device << ": " << target.display_name << ", " << target.size_bytes
      << " bytes\n";
}

}  // namespace

void print_diagnosis(const DiagnosisSources& sources, std::ostream& out) {
  out << "program: " << sources.program << "\n";
  out << "system: " << sources.system.os << "\n";
  out << "elevation: " << sources.system.elevation << "\n";
  if (sources.system.web_view_runtime)
    out << "WebView2 runtime: " << *sources.system.web_view_runtime << "\n";

  const Result<std::vector<FlashTarget>> offered = sources.offered();
  const Result<std::vector<FlashTarget>> all = sources.all_disks();
  out << "disks:\n";
  if (!offered) {
    out << "  the listing failed: " << offered.error().message() << "\n";
    return;
  }
  // A failed listing counts as empty here, so its disks can still appear in the last pass if the
  // system names them.
  const std::vector<FlashTarget> everything = all ? *all : std::vector<FlashTarget>{};
  // The source may be unset, and calling an empty std::function would throw.
  const Result<std::vector<DiskExclusion>> excluded =
      sources.exclusions ? sources.exclusions() : Result<std::vector<DiskExclusion>>();
  const std::vector<DiskExclusion> exclusions = excluded ? *excluded : std::vector<DiskExclusion>{};
  for (const FlashTarget& target : *offered) {
    print_target(out, target);
    out << "    offered: " << kind_text(target.storage_kind) << "\n";
  }
  for (const FlashTarget& target : everything) {
    // Skips what the first pass printed, so a disk in both listings appears once.
    if (find_target(*offered, target.device) != nullptr)
      continue;
    print_target(out, target);
    out << "    not offered: "
        << reason_for(exclusions, target.device, "a fixed internal disk; offered with --all-disks")
        << "\n";
  }
  for (const std::string& name : sources.system.disks) {
    if (find_target(*offered, name) != nullptr || find_target(everything, name) != nullptr)
      continue;
    out << "  " << name << "\n    not offered: "
        << reason_for(exclusions, name,
                      "the system runs from it, it holds no medium or no size, or it is not a disk "
                      "the listing takes (loop, RAM, optical, virtual, a hardware area of another "
                      "disk)")
        << "\n";
  }
  if (!all)
    out << "  (the listing with --all-disks failed: " << all.error().message() << ")\n";
  if (!excluded)
    out << "  (the reasons could not be read: " << excluded.error().message() << ")\n";
}

std::string diagnosis_text(const DiagnosisSources& sources) {
  std::ostringstream out;
  print_diagnosis(sources, out);
  return out.str();
}

DiagnosisSources this_machine(std::string program) {
  // The returned closure captures only the flag and builds fresh state on each call, so it can
  // outlive `this_machine`.
  const auto listing = [](bool all_disks) {
    return [all_disks] {
      SharedState shared;
      AppOptions options;
      options.list_all_disks = all_disks;
      // `make_command_bodies` also installs a body that calls `this_machine`. That does not
      // recurse, because only the listing body is run here.
      return make_command_bodies(shared, options).list_flash_targets();
    };
  };
  const auto exclusions = [] {
    const PlatformServices platform = make_platform_services();
    if (!platform.storage)
      return Result<std::vector<DiskExclusion>>();
    return platform.storage->excluded_disks();
  };
  // Both listings have the same type, so swapping them would still compile but would turn the
  // verdicts round. The order must follow the fields of `DiagnosisSources`.
  return {std::move(program), read_system_facts(), listing(false), listing(true), exclusions};
}

}  // namespace varnok::cli
