/*
 * Checks how the Wi-Fi settings for a card become a three-line text: SSID, password and BSSID,
 * each ended by a newline. The plain tests call the flattening, building and checking functions
 * directly and compare text or error messages. The fixture at the end writes the built text to a
 * real folder through the system's device opener and reads it back. An SSID of white space alone
 * counts as hotspot mode, for which the builder returns an error while the settings check accepts
 * it.
 */
#include "core/flashing/wifi_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace varnok {
namespace {

// Binary mode keeps Windows from turning "\r\n" into "\n", so the comparison sees the bytes as
// they lie on disk.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(WifiConfigTest, LineBreaksInsideAValueBecomeSpaces) {
  // Each "\r" and each "\n" becomes its own space, so the length is kept: the four breaks of
  // "\r\r\n\n" give four spaces, and "\r\n" gives two, not one.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},   {"a\nb", "a b"},       {"a\r\nb", "a  b"},
      {"\r\r\n\n", "    "}, {"Grüße\n", "Grüße "}, {"", ""},
  };
  for (const auto& [value, line] : cases)
    EXPECT_EQ(flatten_config_line(value), line);
}

TEST(WifiConfigTest, BuildsThreeLinesAsGiven) {
  struct Case {
    std::string ssid, password;
    std::optional<std::string> bssid;
    std::string content;
  };
  // Spaces around a value are kept, since they may belong to the name. A BSSID that is absent and
  // one that is empty both leave the third line empty, but one of two spaces is written as it is:
  // building does not judge the format.
  const Case cases[] = {
      {"Home Net", "", std::nullopt, "Home Net\n\n\n"},
      {" Home ", "secret", "aa:bb:cc:dd:ee:ff", " Home \nsecret\naa:bb:cc:dd:ee:ff\n"},
      {"Home", "", std::string(""), "Home\n\n\n"},
      {"Café ☕", "pa\r\nss", std::nullopt, "Café ☕\npa  ss\n\n"},
      {"Net\nWork", "x", "  ", "Net Work\nx\n  \n"},
  };
  for (const Case& c : cases) {
    const auto content = build_wifi_config(c.ssid, c.password, c.bssid);
    ASSERT_TRUE(content) << c.ssid;
    EXPECT_EQ(*content, c.content);
  }
  // Eight bytes of "Home Net" and three newlines make 11.
  EXPECT_EQ(build_wifi_config("Home Net", "", std::nullopt)->size(), 11u);
}

TEST(WifiConfigTest, AnSsidOfOnlyWhiteSpaceIsHotspotMode) {
  // The last entry is a no-break space and an ideographic space, so a test for ASCII blanks alone
  // would take it for a network name.
  for (const std::string ssid : {"", " ", "\t", "\r\n", "\u00a0\u3000"}) {
    EXPECT_FALSE(is_wifi_mode(ssid));
    const auto content = build_wifi_config(ssid, "pw", std::nullopt);
    ASSERT_FALSE(content);
    EXPECT_EQ(content.error().message(), "Invalid input: SSID cannot be empty");
  }
  EXPECT_TRUE(is_wifi_mode(" x "));
}

TEST(WifiConfigTest, SettingsADeviceCannotJoinWithAreRefusedNamingTheField) {
  // Sixty-four hex digits are accepted as a password, while 64 times 'x' is refused below: past 63
  // characters the content decides, not just the length.
  const std::string hex64(64, 'a');
  struct Case {
    std::string ssid, password;
    std::optional<std::string> bssid;
    std::string error;  // empty: accepted
  };
  // The SSID limit counts bytes, not characters: 12 letters and seven cups of three bytes each are
  // 19 characters but 12 + 21 = 33 bytes. "passwörter" is long enough and is refused for its
  // non-ASCII letter.
  const Case cases[] = {
      {"Home", "", std::nullopt, ""},
      {" Home ", "12345678", "01:23:45:67:89:ab", ""},
      {std::string(32, 'x'), std::string(63, '~'), "AA:BB:CC:DD:EE:FF", ""},
      {"Café ☕", hex64, std::string(""), ""},
      {"  ", "\v", "zz", ""},  // hotspot mode: nothing is written, nothing is checked
      {std::string(33, 'x'), "", std::nullopt, "SSID must be at most 32 bytes long (it has 33)"},
      {std::string(12, 'x') + "☕☕☕☕☕☕☕", "", std::nullopt, "(it has 33)"},
      {"Home", "1234567", std::nullopt, "Wi-Fi password must be empty, 8 to 63"},
      {"Home", std::string(64, 'x'), std::nullopt, "Wi-Fi password must be empty, 8 to 63"},
      {"Home", std::string(900'000, 'x'), std::nullopt, "Wi-Fi password must be empty, 8 to 63"},
      {"Home", "passwörter", std::nullopt, "Wi-Fi password must be empty, 8 to 63"},
      {"Home", "", "01:23:45:67:89", "BSSID must be empty or six hex pairs"},
      {"Home", "", "01-23-45-67-89-ab", "BSSID must be empty or six hex pairs"},
      {"Home", "", "  ", "BSSID must be empty or six hex pairs"},
      {"Home", "", "01:23:45:67:89:ag", "BSSID must be empty or six hex pairs"},
  };
  for (const Case& c : cases) {
    // The cut at 40 bytes keeps the password of 900,000 characters out of the failure output.
    SCOPED_TRACE(c.ssid.substr(0, 40) + " / " + c.password.substr(0, 40));
    const Status checked = check_wifi_settings(c.ssid, c.password, c.bssid);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidInput);
      EXPECT_NE(checked.error().message().find(c.error), std::string::npos)
          << checked.error().message();
    }
  }
}

// Each of these would end a line early for some reader of the file, or hide one.
TEST(WifiConfigTest, NoFieldMayHoldAControlOrLineSeparatorCharacter) {
  // The zero byte is built by count, because a string made from the literal "\0" would end at once
  // and be empty.
  const std::string breaks[] = {"\n",   "\r",     "\v",     "\f",     std::string(1, '\0'),
                                "\x7f", "\u0085", "\u2028", "\u2029", "\t",
                                "\x1b"};
  for (const std::string& inside : breaks) {
    SCOPED_TRACE(::testing::PrintToString(inside));
    const std::string value = "Home" + inside + "Net";
    // The character sits in the middle, where trimming the ends would not remove it. The password
    // has at least 6 + 1 + 2 = 9 bytes, so its length cannot be the ground for refusal. The BSSID
    // is malformed as well, so this message also shows that the character check comes before the
    // format check.
    const std::pair<Status, std::string> checks[] = {
        {check_wifi_settings(value, "", std::nullopt), "SSID"},
        {check_wifi_settings("Home", "secret" + inside + "12", std::nullopt), "Wi-Fi password"},
        {check_wifi_settings("Home", "", "01:23:45" + inside + ":67:89:ab"), "BSSID"},
    };
    for (const auto& [checked, field] : checks) {
      ASSERT_FALSE(checked) << field;
      EXPECT_EQ(checked.error().message(),
                "Invalid input: " + field + " contains a control or line-separator character");
    }
  }
}

class WifiConfigFileTest : public ::testing::Test {
 protected:
  // The test's name in the path keeps the tests of this fixture out of each other's folders.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("varnok-wifi-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
  std::unique_ptr<DeviceOpener> files_ = make_system_device_opener();
};

TEST_F(WifiConfigFileTest, ReplacesAnExistingFileWithTheNewContent) {
  // The temporary stream closes at the end of the statement, so the old text is on disk before the
  // write. It is longer than the new one, so a write that did not truncate would leave a tail
  // behind.
  std::ofstream(root_ / "wifi.txt") << "an older and much longer configuration\n\n\n";
  const auto path = write_wifi_config_file(*files_, root_, "Home\npw\n\n");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, root_ / "wifi.txt");
  EXPECT_EQ(read_file(*path), "Home\npw\n\n");
}

TEST_F(WifiConfigFileTest, AMissingMountRootIsAnIoError) {
  // The write does not create the missing folder; it passes the system's error on.
  const auto path = write_wifi_config_file(*files_, root_ / "gone", "Home\n\n\n");
  ASSERT_FALSE(path);
  ASSERT_NE(path.error().io_error(), nullptr);
  // The folder is missing: ENOENT on POSIX, ERROR_PATH_NOT_FOUND on Windows.
  const std::string& message = path.error().message();
  EXPECT_TRUE(message.ends_with("(os error 2)") || message.ends_with("(os error 3)")) << message;
}

}  // namespace
}  // namespace varnok
