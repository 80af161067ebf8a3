#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/app/app_error.h"
#include "core/app/records.h"
#include "core/storage/storage_backend.h"
#include "platform/system_facts.h"

namespace varnok::cli {

// Where a diagnosis takes its facts from; the listings are the program's own, so each disk's
// verdict is the one the window and `targets` would reach.
struct DiagnosisSources {
  std::string program;  // name and version
  SystemFacts system;
  std::function<Result<std::vector<FlashTarget>>()> offered;    // the listing as the window has it
  std::function<Result<std::vector<FlashTarget>>()> all_disks;  // the listing with --all-disks
  // Each disk the listing leaves out with the rule that left it out.
  std::function<Result<std::vector<DiskExclusion>>()> exclusions;
};

// One text a user can paste into a bug report: the program, the system, the elevation, the web
// view runtime (where the window has one to find) and every disk with why it is or is not
// offered.
void print_diagnosis(const DiagnosisSources& sources, std::ostream& out);
std::string diagnosis_text(const DiagnosisSources& sources);

// The sources of this build on this machine; `program` names the program and its version.
DiagnosisSources this_machine(std::string program);

}  // namespace varnok::cli
