/*
 * Pins down the JSON codec in both directions: the exact text that encode writes, and the texts
 * that reading takes or refuses. Reading has two stages: parse_json_strict turns away broken
 * syntax, repeated keys and too deep nesting, and decode then checks fields, types and ranges.
 * Most reading tests run both stages through one helper, while those for nesting and nested
 * duplicates call the parser alone.
 */
#include "core/app/json_codec.h"

#include <gtest/gtest.h>

#include <cmath>

namespace varnok {
namespace {

// The first failure wins: text that does not parse never reaches decode, and the parser's error
// comes back in the same Decoded. A caller that only looks for a value therefore cannot tell which
// stage refused.
template <typename T>
Decoded<T> decode_text(std::string_view text) {
  return parse_json_strict(text).and_then([](const Json& json) { return decode<T>(json); });
}

// Compares the dumped text, which also catches a changed key order or number form that a
// comparison of values could let through.
TEST(JsonCodecTest, RecordsAreWrittenWithKeysInOrder) {
  // The initializer leaves removable out, yet the key is written with its default of false.
  EXPECT_EQ(
      encode(FlashTarget{"PhysicalDrive2", "SD Card 29.7 GB", 31914983424ull,
                         StorageKind::LikelySdCard, "uid:CARD:31914983424"})
          .dump(),
      R"({"device":"PhysicalDrive2","displayName":"SD Card 29.7 GB","sizeBytes":31914983424,"storageKind":"likelySdCard","identity":"uid:CARD:31914983424","removable":false})");
  // An empty optional keeps its key and is written as null, so a reader finds the same keys in
  // every record.
  EXPECT_EQ(encode(StartFlashResult{std::nullopt, true}).dump(),
            R"({"wifiFilePath":null,"hotspotMode":true})");
  // The path holds one backslash; the two in the raw string are its JSON escape.
  EXPECT_EQ(encode(DownloadVersionResult{"C:\\img", false}).dump(),
            R"({"imagePath":"C:\\img","alreadyDownloaded":false})");
  EXPECT_EQ(encode(CachedVarnokVersions{{"1.0"}, {}}).dump(),
            R"({"downloadedVersions":["1.0"],"resumableVersions":[]})");
  EXPECT_EQ(encode(std::vector<RemoteVersion>{{"2.0", "https://x/y.img", true}}).dump(),
            R"([{"versionName":"2.0","url":"https://x/y.img","requiresAuth":true}])");
  // 18446744073709551615 is 2^64 - 1. A count that passed through a double on its way would be
  // rounded to 2^64 and fail here.
  EXPECT_EQ(
      encode(DownloadProgressEvent{"Downloading", 18446744073709551615ull, 1, 100}).dump(),
      R"({"message":"Downloading","bytesReceived":18446744073709551615,"totalBytes":1,"percent":100})");
}

TEST(JsonCodecTest, WifiNetworkBandAlwaysHasAFraction) {
  // 2.4f widened to a double is about 2.4000000953674316, so the expected "2.4" shows that those
  // extra digits must not be written, and 5.0 that a whole number keeps its fraction. NaN has no
  // JSON form and becomes null, the same as no band at all.
  const WifiScanResult result{{{"home", -50, std::nullopt, 2.4f},
                               {"office", std::nullopt, "aa:bb:cc:dd:ee:ff", 5.0f},
                               {"odd", -90, std::nullopt, std::nanf("")},
                               {"none", std::nullopt, std::nullopt, std::nullopt}},
                              std::nullopt,
                              std::nullopt};
  EXPECT_EQ(encode(result).dump(),
            R"({"networks":[{"ssid":"home","signalDbm":-50,"bssid":null,"bandGhz":2.4},)"
            R"({"ssid":"office","signalDbm":null,"bssid":"aa:bb:cc:dd:ee:ff","bandGhz":5.0},)"
            R"({"ssid":"odd","signalDbm":-90,"bssid":null,"bandGhz":null},)"
            R"({"ssid":"none","signalDbm":null,"bssid":null,"bandGhz":null}],"connectedSsid":null,)"
            R"("notice":null})");
  // Infinity has no JSON form either.
  EXPECT_EQ(encode(std::optional<float>(INFINITY)).dump(), "null");
}

// Catches a key that encode and decode spell differently. The second and third records fill their
// optional and nested parts, so those make the round trip as well.
TEST(JsonCodecTest, RecordsReadBackWhatWasWritten) {
  const FlashTarget target{"sdb", "Card [USB] (/dev/sdb)", 4096, StorageKind::UsbStorage};
  EXPECT_EQ(decode<FlashTarget>(encode(target)), target);
  const WifiScanResult scan{{{"n", -40, "b", 5.0f}}, "n", WifiScanNotice{"why", "ms-settings:x"}};
  EXPECT_EQ(decode<WifiScanResult>(encode(scan)), scan);
  const DownloadVersionRequest request{"1.2", "https://h/i.img", BasicAuthConfig{"u", "p"}};
  EXPECT_EQ(decode<DownloadVersionRequest>(encode(request)), request);
}

TEST(JsonCodecTest, StartFlashRequestForms) {
  // Leaves targetIdentity at its default, so an object without that key and an array with null in
  // the last place must both decode to this.
  const StartFlashRequest expected{"/img/varnok.img", "PhysicalDrive1", "net", "pw", std::nullopt};
  struct Case {
    const char* json;
    // Empty where the text must be refused.
    std::optional<StartFlashRequest> request;
  };
  const Case cases[] = {
      // bssid absent and null are alike; unknown keys are ignored
      {R"({"imagePath":"/img/varnok.img","targetDevice":"PhysicalDrive1","ssid":"net","password":"pw"})",
       expected},
      {R"({"imagePath":"/img/varnok.img","targetDevice":"PhysicalDrive1","ssid":"net","password":"pw","bssid":null,"extra":[1]})",
       expected},
      {R"(["/img/varnok.img","PhysicalDrive1","net","pw",null,null])", expected},
      {R"(["/img/varnok.img","PhysicalDrive1","net","pw","aa",null])",
       StartFlashRequest{"/img/varnok.img", "PhysicalDrive1", "net", "pw", "aa"}},
      // the identity of the confirmed card, last
      {R"({"imagePath":"/img/varnok.img","targetDevice":"PhysicalDrive1","ssid":"net","password":"pw","targetIdentity":"diskseq:4:8"})",
       StartFlashRequest{"/img/varnok.img", "PhysicalDrive1", "net", "pw", std::nullopt,
                         "diskseq:4:8"}},
      // the array form must hold every field, optional ones included, and no more
      {R"(["/img/varnok.img","PhysicalDrive1","net","pw",null])", std::nullopt},
      {R"(["/img/varnok.img","PhysicalDrive1","net","pw",null,null,1])", std::nullopt},
      {R"({"imagePath":"/img/varnok.img","targetDevice":"PhysicalDrive1","password":"pw"})",
       std::nullopt},
      {R"({"imagePath":"a","imagePath":"b","targetDevice":"d","ssid":"","password":""})",
       std::nullopt},
      {R"({"imagePath":1,"targetDevice":"d","ssid":"","password":""})", std::nullopt},
      {R"({"imagePath":"a","targetDevice":"d","ssid":null,"password":""})", std::nullopt},
      {R"({"imagePath":"a","targetDevice":"d","ssid":"","password":"","bssid":7})", std::nullopt},
      {R"("just text")", std::nullopt},
      {R"({"imagePath":"a",)", std::nullopt},
  };
  for (const Case& c : cases) {
    const Decoded<StartFlashRequest> decoded = decode_text<StartFlashRequest>(c.json);
    if (c.request) {
      // An ASSERT, because the next line dereferences the value; a refusal here ends the test. The
      // JSON is printed with each failure, as the cases have no names.
      ASSERT_TRUE(decoded) << c.json << ": " << decoded.error();
      EXPECT_EQ(*decoded, *c.request) << c.json;
    } else {
      EXPECT_FALSE(decoded) << c.json;
    }
  }
}

// Compares whole messages, so a change of wording shows up here.
TEST(JsonCodecTest, RejectionsSayWhatIsWrong) {
  EXPECT_EQ(decode_text<StartFlashRequest>(R"({"imagePath":"a","targetDevice":"d","password":""})")
                .error(),
            "missing field `ssid`");
  EXPECT_EQ(
      decode_text<BasicAuthConfig>(R"({"username":"u","username":"v","password":""})").error(),
      "duplicate field `username`");
  // The inner record's message is kept as it is, with the name of the outer field put before it.
  EXPECT_EQ(decode_text<DownloadVersionRequest>(
                R"({"versionName":"1","url":"u","auth":{"username":"u"}})")
                .error(),
            "field `auth`: missing field `password`");
}

// Keys are counted per object. The last text repeats "b" in two sibling objects and is accepted,
// while the one before it repeats "b" within its second object and is refused.
TEST(JsonCodecTest, NestedDuplicateKeysAreRejected) {
  EXPECT_FALSE(parse_json_strict(R"({"a":{"b":1,"b":2}})"));
  EXPECT_FALSE(parse_json_strict(R"([{"b":1},{"b":2,"b":3}])"));
  EXPECT_TRUE(parse_json_strict(R"([{"b":1},{"b":2}])"));
}

// The parser stops at the first level too many, so no depth of input reaches a recursive walk.
TEST(JsonCodecTest, ADepthLimitRefusesDeeperTextBeforeBuildingIt) {
  // Alternates objects and arrays, starting with an object, so both kinds count toward the depth:
  // a depth of 3 gives {"a":[{"a":1}]}.
  const auto nested = [](std::size_t depth) {
    std::string text;
    for (std::size_t level = 0; level < depth; ++level)
      text += level % 2 == 0 ? R"({"a":)" : "[";
    text += "1";
    // Decrements inside the condition, so the body sees depth - 1 down to 0 and the loop ends; a
    // test for >= 0 would always hold for an unsigned counter.
    for (std::size_t level = depth; level-- > 0;)
      text += level % 2 == 0 ? "}" : "]";
    return text;
  };
  // The limit itself is still allowed: 16 levels pass and 17 do not.
  EXPECT_TRUE(parse_json_strict(nested(16), 16));
  const auto deeper = parse_json_strict(nested(17), 16);
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error(), "arrays and objects nest deeper than 16 levels");
  // The point is that the call returns at all: a parser that recursed into each of 400,000 open
  // brackets could use up its stack.
  EXPECT_FALSE(parse_json_strict(std::string(400'000, '['), 16));
  // Without a limit argument the default applies, which has to leave room for at least 100 levels.
  EXPECT_TRUE(parse_json_strict(nested(100)));
}

TEST(JsonCodecTest, NumbersMustFitTheirType) {
  // The flag says whether the text must be accepted. The first size is 2^64 - 1, the largest a
  // 64-bit unsigned field can hold.
  const std::pair<const char*, bool> cases[] = {
      {R"({"device":"d","displayName":"n","sizeBytes":18446744073709551615,"storageKind":"sdCard","identity":"","removable":true})",
       true},
      {R"({"device":"d","displayName":"n","sizeBytes":-1,"storageKind":"sdCard"})", false},
      {R"({"device":"d","displayName":"n","sizeBytes":1.5,"storageKind":"sdCard"})", false},
      {R"({"device":"d","displayName":"n","sizeBytes":"1","storageKind":"sdCard"})", false},
      {R"({"device":"d","displayName":"n","sizeBytes":1,"storageKind":"floppy"})", false},
  };
  for (const auto& [json, valid] : cases) {
    EXPECT_EQ(decode_text<FlashTarget>(json).has_value(), valid) << json;
  }
  // The signal is held to the signed 32-bit range: 2147483648 is one above its maximum and must be
  // refused, not wrapped to a negative number, while -2147483648 is its minimum and still valid.
  // The accepted text also shows that a network may leave out bssid and bandGhz.
  EXPECT_FALSE(decode_text<WifiNetwork>(R"({"ssid":"s","signalDbm":2147483648})"));
  EXPECT_TRUE(decode_text<WifiNetwork>(R"({"ssid":"s","signalDbm":-2147483648})"));
}

}  // namespace
}  // namespace varnok
