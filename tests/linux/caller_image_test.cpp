#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/linux/card_writer_side.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kNobody = 65534;

// Every byte the handle gives from its start, in one go.
std::string read_all(const ImageHandle& file) {
  std::vector<std::byte> buffer(64 * 1024);
  const Result<std::size_t> count = file.read_at(0, buffer);
  EXPECT_TRUE(count) << count.error().message();
  return count ? std::string(reinterpret_cast<const char*>(buffer.data()), *count) : "";
}

class CallerImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to open files as another user";
    folder_ = fs::temp_directory_path() /
              ("varnok-caller-image-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::all);
  }
  void TearDown() override {
    if (!folder_.empty())
      fs::remove_all(folder_);
  }

  fs::path write(const std::string& name, const std::string& text, fs::perms perms) {
    const fs::path path = folder_ / name;
    std::ofstream(path) << text;
    fs::permissions(path, perms);
    return path;
  }

  fs::path folder_;
};

// The job gets the one file the caller opened, whatever takes its path afterwards, and nothing
// for any other path.
TEST_F(CallerImageTest, TheJobReadsTheFileTheCallerOpened) {
  const fs::path path =
      write("disk.img", "the caller's image", fs::perms::owner_all | fs::perms::others_read);
  const auto opener = open_caller_image(path.string(), kNobody);
  ASSERT_TRUE(opener) << opener.error().message();
  write("other.img", "another image", fs::perms::owner_all);
  fs::rename(folder_ / "other.img", path);

  const auto file = (*opener)(path);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(read_all(**file), "the caller's image");
  const auto elsewhere = (*opener)(folder_ / "disk2.img");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(),
            "I/O error: the card writer reads only the image its caller opened");
}

TEST_F(CallerImageTest, WhatTheCallerCannotReadIsRefusedAndAMissingFileIsTheJobsToReport) {
  const fs::path secret =
      write("secret.img", "root's", fs::perms::owner_read | fs::perms::owner_write);
  const auto refused = open_caller_image(secret.string(), kNobody);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("cannot read the image " + secret.string()),
            std::string::npos)
      << refused.error().message();

  const fs::path missing = folder_ / "missing.img";
  const auto opener = open_caller_image(missing.string(), kNobody);
  ASSERT_TRUE(opener) << opener.error().message();
  const auto file = (*opener)(missing);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), ErrorKind::ImageNotFound);
}

// A file whose bytes depend on who opened it: a PCI device's configuration space shows its first
// 64 bytes to a user and all of it to root. Root reads it through the caller's descriptor as the
// caller sees it.
TEST_F(CallerImageTest, AFileIsReadAsItsCallerSeesIt) {
  fs::path config;
  std::error_code error;
  for (const auto& device : fs::directory_iterator("/sys/bus/pci/devices", error)) {
    if (fs::exists(device.path() / "config")) {
      config = device.path() / "config";
      break;
    }
  }
  if (config.empty())
    GTEST_SKIP() << "no PCI device on this machine";
  const auto opener = open_caller_image(config.string(), kNobody);
  ASSERT_TRUE(opener) << opener.error().message();
  const auto as_caller = (*opener)(config);
  ASSERT_TRUE(as_caller) << as_caller.error().message();
  const auto as_root = open_image_handle(config);
  ASSERT_TRUE(as_root) << as_root.error().message();
  EXPECT_EQ(read_all(**as_caller).size(), 64u);
  EXPECT_GT(read_all(**as_root).size(), 64u);
}

}  // namespace
}  // namespace varnok
