/*
 * Runs the diagnosis printer on made-up system facts and disk listings, so the expected text does
 * not depend on the machine running the tests. Each test fills a DiagnosisSources with the facts,
 * a callback for the offered disks, one for the wider listing and, optionally, one for the reasons
 * of exclusion. The text is then taken from print_diagnosis through a stream or from
 * diagnosis_text as a string.
 */
#include "app/cli/diagnose.h"

#include <gtest/gtest.h>

#include <sstream>

namespace varnok::cli {
namespace {

// Name and size are the same for each disk, so only the device and the verdict tell them apart in
// the expected text.
FlashTarget target(std::string device, StorageKind kind) {
  return FlashTarget{std::move(device), "Card Reader", 31'914'983'424, kind};
}

// Each disk the system has appears once, with the verdict of the program's own listings: offered
// as the window shows it, offered only with --all-disks, or left out by the listing.
TEST(Diagnose, NamesEachDiskWithWhyItIsOrIsNotOffered) {
  // PhysicalDrive0 is in neither listing, PhysicalDrive1 only in the wider one and PhysicalDrive2
  // in both, which gives one disk for each verdict.
  const DiagnosisSources sources{
      "varnok-flasher-cli 1.2.1",
      {"Windows 10.0 build 22631",
       "elevated",
       "120.0.2210.91",
       {"PhysicalDrive0", "PhysicalDrive1", "PhysicalDrive2"}},
      [] {
        return Result<std::vector<FlashTarget>>({target("PhysicalDrive2", StorageKind::SdCard)});
      },
      [] {
        return Result<std::vector<FlashTarget>>(
            {target("PhysicalDrive1", StorageKind::OtherStorage),
             target("PhysicalDrive2", StorageKind::SdCard)});
      },
      nullptr};
  std::ostringstream out;
  print_diagnosis(sources, out);
  // Comparing the whole text also fixes the order: offered disks, then those only the wider
  // listing has, then the rest, whatever the order of the system's names.
  EXPECT_EQ(out.str(),
            "program: varnok-flasher-cli 1.2.1\n"
            "system: Windows 10.0 build 22631\n"
            "elevation: elevated\n"
            "WebView2 runtime: 120.0.2210.91\n"
            "disks:\n"
            "  PhysicalDrive2: Card Reader, 31914983424 bytes\n"
            "    offered: an SD card\n"
            "  PhysicalDrive1: Card Reader, 31914983424 bytes\n"
            "    not offered: a fixed internal disk; offered with --all-disks\n"
            "  PhysicalDrive0\n"
            "    not offered: the system runs from it, it holds no medium or no size, or it is not "
            "a disk the listing takes (loop, RAM, optical, virtual, a hardware area of another "
            "disk)\n");
}

// Where the listing can tell, every disk it leaves out carries the one rule that did.
TEST(Diagnose, NamesTheListingsOwnReasonForEachDiskLeftOut) {
  const DiagnosisSources sources{
      "varnok-flasher-cli 1.2.1",
      {"Debian GNU/Linux 12", "root", std::nullopt, {"nvme0n1", "sda", "sdb", "sr0"}},
      [] { return Result<std::vector<FlashTarget>>({target("sdb", StorageKind::UsbStorage)}); },
      [] {
        return Result<std::vector<FlashTarget>>(
            {target("sda", StorageKind::OtherStorage), target("sdb", StorageKind::UsbStorage)});
      },
      [] {
        // sda is in the wider listing and has a reason here too; this reason, with "SATA" in it,
        // must replace the generic wording the first test expects.
        return Result<std::vector<DiskExclusion>>(
            {{"nvme0n1", "the running system runs from it (mounted on /)"},
             {"sda", "a SATA fixed internal disk; offered with --all-disks"},
             {"sr0", "an optical drive"}});
      }};
  const std::string text = diagnosis_text(sources);
  EXPECT_NE(text.find("disks:\n"
                      "  sdb: Card Reader, 31914983424 bytes\n"
                      "    offered: USB storage\n"
                      "  sda: Card Reader, 31914983424 bytes\n"
                      "    not offered: a SATA fixed internal disk; offered with --all-disks\n"
                      "  nvme0n1\n"
                      "    not offered: the running system runs from it (mounted on /)\n"
                      "  sr0\n"
                      "    not offered: an optical drive\n"),
            std::string::npos)
      << text;
}

TEST(Diagnose, AFailedListingIsReportedAndTheRestStillPrinted) {
  const DiagnosisSources sources{
      "varnok-flasher-cli 1.2.1",
      {"Debian GNU/Linux 12", "not root (user id 1000)", std::nullopt, {"/dev/sdb"}},
      [] {
        return Result<std::vector<FlashTarget>>(tl::unexpected(AppError::output_parse("no sysfs")));
      },
      [] { return Result<std::vector<FlashTarget>>({}); },
      nullptr};
  std::ostringstream out;
  print_diagnosis(sources, out);
  const std::string text = out.str();
  EXPECT_NE(text.find("elevation: not root (user id 1000)\n"), std::string::npos);
  // With no runtime version given, the WebView2 line is left out rather than printed empty.
  EXPECT_EQ(text.find("WebView2"), std::string::npos);
  // Only the prefix is matched, so the wording of the error that follows stays free.
  EXPECT_NE(text.find("  the listing failed: "), std::string::npos) << text;
}

}  // namespace
}  // namespace varnok::cli
