/*
 * Runs the system's device opener on ordinary files in a temporary folder made anew for each test.
 * A test opens a path with an access mode and judges the result through the device, the file
 * system or the error it got. Writers are destroyed before the file's size is checked, so that
 * their handles are closed by then.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/storage/block_device.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

// Under wine there are no physical drives; a plain file stands in where a file can.
class WindowsBlockDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("varnok-block-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a file that cannot be removed does not
    // fail the test.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
  std::unique_ptr<DeviceOpener> opener_ = make_system_device_opener();
};

TEST_F(WindowsBlockDeviceTest, WritesAtAnOffsetAndReadsItBack) {
  const fs::path file = dir_ / "wifi.txt";
  const std::string text = "Home\nsecret\n\n";
  {
    // The block ends the writer's life before the file is measured and opened again.
    auto device = opener_->open(file, DeviceAccess::ReplaceFile);
    ASSERT_TRUE(device) << device.error().text();
    auto written = (*device)->write_at(4, std::as_bytes(std::span(text)));
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, text.size());
    ASSERT_TRUE((*device)->flush());
  }
  // 13 bytes written at offset 4 make a file of 17: the skipped bytes count towards the size.
  EXPECT_EQ(fs::file_size(file), 4 + text.size());

  auto device = opener_->open(file, DeviceAccess::ProbeReadOnly);
  ASSERT_TRUE(device) << device.error().text();
  std::array<std::byte, 64> buffer{};
  // Asks for 64 bytes where 13 remain; the returned count, not the buffer's size, says how much is
  // valid.
  auto read = (*device)->read_at(4, buffer);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(*read, text.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), *read), text);
  // Past the end a read delivers nothing rather than failing.
  read = (*device)->read_at(1000, buffer);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, 0u);
}

TEST_F(WindowsBlockDeviceTest, ReplacingAFileDropsItsOldContent) {
  const fs::path file = dir_ / "old.txt";
  std::ofstream(file) << "a much longer old content";
  auto device = opener_->open(file, DeviceAccess::ReplaceFile);
  ASSERT_TRUE(device) << device.error().text();
  // The length of 3 leaves out the literal's terminating zero.
  ASSERT_TRUE((*device)->write_at(0, std::as_bytes(std::span("new", 3))));
  // Resets the unique_ptr inside the result, which closes the file. Had the old 25 bytes only been
  // overwritten, the size would still be 25.
  device->reset();
  EXPECT_EQ(fs::file_size(file), 3u);
}

TEST_F(WindowsBlockDeviceTest, AFileHasNoDiskGeometryToMeasure) {
  const fs::path file = dir_ / "plain.img";
  std::ofstream(file) << "not a disk";
  auto device = opener_->open(file, DeviceAccess::ProbeReadOnly);
  ASSERT_TRUE(device) << device.error().text();
  const auto measured = (*device)->measure();
  ASSERT_FALSE(measured) << "a plain file reported a sector size of "
                         << measured->logical_sector_size;
  EXPECT_TRUE(measured.error().os_code().has_value()) << measured.error().text();
}

TEST_F(WindowsBlockDeviceTest, AMissingDeviceIsAnOsError) {
  // The second path lies in a folder that was never created, so the open fails even for a mode
  // that may create files.
  for (const fs::path& path : {fs::path(L"\\\\.\\PhysicalDrive97"), dir_ / "missing" / "x.img"}) {
    const auto device = opener_->open(path, DeviceAccess::ReadWriteUnbuffered);
    ASSERT_FALSE(device) << path;
    EXPECT_TRUE(device.error().os_code().has_value()) << device.error().text();
  }
}

}  // namespace
}  // namespace varnok
