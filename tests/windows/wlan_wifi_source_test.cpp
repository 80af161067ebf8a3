/*
 * Tests how WlanWifiSource turns the answers of the WLAN API into adapters, networks, notices and
 * errors, without touching real Wi-Fi hardware. Most tests fill in a scripted API, run one read
 * through a short-lived source, then check both the result and the API's own record of handles and
 * lists. That record outlives the source because the two share ownership of the API object. The
 * last two tests cover a source built with no API at all and failures of the calls that come
 * before any adapter is asked.
 */
#include "platform/windows/wlan_wifi_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace varnok {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

struct FakeNetwork {
  std::string ssid;
  // Kept apart from ssid.size() so that a script can claim more bytes than it supplies, such as 33
  // for a 32-byte name.
  ULONG claimed_length;  // may exceed the 32 bytes the structure holds
  DWORD quality;
};

struct FakeAdapter {
  DWORD result = ERROR_SUCCESS;
  std::vector<FakeNetwork> networks;
};

// Answers the WLAN calls from a script and keeps account of what the source hands back: every
// list it was given must be freed and an opened handle closed, on every path.
class FakeWlanApi final : public WlanApi {
 public:
  DWORD open_result = ERROR_SUCCESS;
  DWORD enum_result = ERROR_SUCCESS;
  std::vector<FakeAdapter> adapters;

  // Holds each list from allocation until free_memory, so anything left after a run is a leak.
  std::set<void*> unfreed;
  int opened = 0;
  int closed = 0;

  DWORD open_handle(DWORD client_version, DWORD* negotiated_version, HANDLE* client) override {
    EXPECT_EQ(client_version, 2u);
    // A refused open leaves `opened` unchanged, so a source that then closes nothing still
    // satisfies closed == opened.
    if (open_result != ERROR_SUCCESS)
      return open_result;
    ++opened;
    *negotiated_version = 2;
    *client = kHandle;
    return ERROR_SUCCESS;
  }

  DWORD enum_interfaces(HANDLE client, WLAN_INTERFACE_INFO_LIST** interfaces) override {
    EXPECT_EQ(client, kHandle);
    // The Windows structure ends in an array declared with one element, so the size is the offset
    // of that array plus the real count; with no adapters only the header is allocated.
    auto* list =
        allocate<WLAN_INTERFACE_INFO_LIST>(offsetof(WLAN_INTERFACE_INFO_LIST, InterfaceInfo) +
                                           adapters.size() * sizeof(WLAN_INTERFACE_INFO));
    list->dwNumberOfItems = static_cast<DWORD>(adapters.size());
    // Data1 carries the adapter's index, which get_available_network_list uses to find the script
    // again. The source must therefore pass the GUIDs back unchanged; an index out of range makes
    // at() throw.
    for (std::size_t index = 0; index < adapters.size(); ++index)
      list->InterfaceInfo[index].InterfaceGuid.Data1 = static_cast<unsigned long>(index);
    *interfaces = list;
    // The list has been handed out even when this is a failure code, so a source that returns
    // early without freeing it leaves an entry in `unfreed`.
    return enum_result;
  }

  DWORD get_available_network_list(HANDLE client, const GUID& adapter, DWORD flags,
                                   WLAN_AVAILABLE_NETWORK_LIST** networks) override {
    EXPECT_EQ(client, kHandle);
    EXPECT_EQ(flags, 0u);
    const FakeAdapter& scripted = adapters.at(adapter.Data1);
    // Returns before allocating, so a failing adapter adds nothing to free.
    if (scripted.result != ERROR_SUCCESS)
      return scripted.result;
    auto* list = allocate<WLAN_AVAILABLE_NETWORK_LIST>(
        offsetof(WLAN_AVAILABLE_NETWORK_LIST, Network) +
        scripted.networks.size() * sizeof(WLAN_AVAILABLE_NETWORK));
    list->dwNumberOfItems = static_cast<DWORD>(scripted.networks.size());
    for (std::size_t index = 0; index < scripted.networks.size(); ++index) {
      WLAN_AVAILABLE_NETWORK& entry = list->Network[index];
      const FakeNetwork& network = scripted.networks[index];
      entry.dot11Ssid.uSSIDLength = network.claimed_length;
      // The copy is capped at the 32 bytes of ucSSID whatever length is claimed, so an oversized
      // claim never makes the fake itself write past the field.
      std::memcpy(entry.dot11Ssid.ucSSID, network.ssid.data(),
                  std::min<std::size_t>(network.ssid.size(), DOT11_SSID_MAX_LENGTH));
      entry.wlanSignalQuality = network.quality;
    }
    *networks = list;
    return ERROR_SUCCESS;
  }

  void free_memory(void* memory) override {
    // erase returns 0 for a pointer that is unknown or already freed, so a double free fails here
    // as well.
    EXPECT_EQ(unfreed.erase(memory), 1u) << "freed memory the API did not hand out";
    buffers_.erase(memory);
  }

  void close_handle(HANDLE client) override {
    EXPECT_EQ(client, kHandle);
    ++closed;
  }

 private:
  // Only ever compared, never dereferenced.
  inline static const HANDLE kHandle = reinterpret_cast<HANDLE>(0x5a5a);

  template <typename T>
  T* allocate(std::size_t size) {
    auto buffer = std::make_unique<std::byte[]>(size);
    std::memset(buffer.get(), 0, size);
    // Taken before the move below; moving the unique_ptr leaves the bytes where they are, so this
    // address stays valid as the key in both containers.
    auto* typed = reinterpret_cast<T*>(buffer.get());
    unfreed.insert(typed);
    buffers_.emplace(typed, std::move(buffer));
    return typed;
  }

  std::map<void*, std::unique_ptr<std::byte[]>> buffers_;
};

struct Scan {
  std::shared_ptr<FakeWlanApi> api = std::make_shared<FakeWlanApi>();

  Result<AdapterScan> run() const {
    // The source is destroyed when run() returns, so the counts a test reads afterwards include
    // whatever its destructor released.
    WlanWifiSource source(api);
    return source.read_adapter_networks();
  }
};

TEST(WlanWifiSourceTest, ReadsEveryAdapterThatAnswersAndReleasesEverything) {
  Scan scan;
  // Fills the SSID field exactly; claimed as 33 bytes below, it must come back as 32, without a
  // byte of the field that follows.
  const std::string long_name(32, 'x');
  scan.api->adapters = {
      {ERROR_SUCCESS, {{"Home", 4, 40}, {long_name, 33, 90}}},
      {ERROR_NOT_READY, {}},  // switched off: skipped, the others still read
      {ERROR_SUCCESS, {{"Cafe", 4, 100}, {"", 0, 70}}},
  };
  const auto answer = scan.run();
  ASSERT_TRUE(answer) << answer.error().message();
  // An adapter that is not ready is dropped silently, unlike one that refuses access, which
  // produces a notice.
  EXPECT_EQ(answer->notice, std::nullopt);
  const std::vector<AdapterNetworks>* adapters = &answer->adapters;
  auto pairs = [](const AdapterNetworks& networks) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const ScannedNetwork& network : networks)
      out.emplace_back(network.ssid_bytes, network.signal_quality);
    return out;
  };
  ASSERT_EQ(adapters->size(), 2u);
  EXPECT_THAT(pairs((*adapters)[0]),
              ElementsAre(std::pair<std::string, std::uint32_t>{"Home", 40},
                          std::pair<std::string, std::uint32_t>{long_name, 90}));
  // The network with an empty SSID is expected to be kept, not filtered out at this level.
  EXPECT_THAT(pairs((*adapters)[1]), ElementsAre(std::pair<std::string, std::uint32_t>{"Cafe", 100},
                                                 std::pair<std::string, std::uint32_t>{"", 70}));
  EXPECT_TRUE(scan.api->unfreed.empty());
  EXPECT_EQ(scan.api->closed, 1);
}

TEST(WlanWifiSourceTest, NoWlanServiceIsAnEmptyList) {
  Scan scan;
  scan.api->open_result = ERROR_SERVICE_NOT_ACTIVE;
  const auto answer = scan.run();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(answer->adapters.empty());
  EXPECT_EQ(answer->notice, std::nullopt);
  // The open failed, so there is no handle to close.
  EXPECT_EQ(scan.api->closed, 0);
}

// Windows 11 24H2 refuses the lists to a program without location access: the scan says why and
// where to allow it, and keeps what any other adapter listed.
TEST(WlanWifiSourceTest, AListRefusedForLackOfLocationAccessSaysWhereToAllowIt) {
  Scan scan;
  // The refusing adapter comes first, so a source that stopped at the first refusal would lose
  // "Cafe".
  scan.api->adapters = {{ERROR_ACCESS_DENIED, {}}, {ERROR_SUCCESS, {{"Cafe", 4, 100}}}};
  const auto answer = scan.run();
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(answer->adapters.size(), 1u);
  ASSERT_TRUE(answer->notice);
  EXPECT_THAT(answer->notice->message, HasSubstr("location"));
  EXPECT_EQ(answer->notice->settings_link, "ms-settings:privacy-location");
  EXPECT_TRUE(scan.api->unfreed.empty());
  EXPECT_EQ(scan.api->closed, 1);
}

// A system without wlanapi.dll (Windows Server without its wireless feature) lists nothing and
// says so, every time, instead of ending the program at its first scan.
TEST(WlanWifiSourceTest, WithoutTheWlanApiEveryScanSaysScanningIsNotAvailable) {
  WlanWifiSource source(nullptr);
  // The same source is read twice, so the notice must not depend on being the first scan.
  for (int scan = 0; scan < 2; ++scan) {
    const auto answer = source.read_adapter_networks();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(answer->adapters.empty());
    EXPECT_EQ(answer->notice,
              (WifiScanNotice{"Wi-Fi scanning is not available on this PC", std::nullopt}));
  }
}

// The detail carries the system's text as an I/O error of that code shows it, then the code
// again: the page reads "(os error N)" out of such texts.
TEST(WlanWifiSourceTest, ACallFailureNamesTheCallAndTheSystemError) {
  struct Case {
    DWORD open_result;
    DWORD enum_result;
    std::string prefix;
    std::string suffix;
  };
  // Access denied is an error when opening the handle, though it is only a notice when one
  // adapter's list is refused.
  const Case cases[] = {
      {ERROR_ACCESS_DENIED, ERROR_SUCCESS,
       "Failed to run `WlanOpenHandle`: ", " (os error 5) (code 5)"},
      {ERROR_SUCCESS, ERROR_INVALID_PARAMETER,
       "Failed to run `WlanEnumInterfaces`: ", " (os error 87) (code 87)"},
  };
  for (const Case& c : cases) {
    Scan scan;
    scan.api->open_result = c.open_result;
    scan.api->enum_result = c.enum_result;
    scan.api->adapters = {{ERROR_SUCCESS, {{"Home", 4, 40}}}};
    const auto adapters = scan.run();
    ASSERT_FALSE(adapters) << c.prefix;
    EXPECT_EQ(adapters.error().kind(), ErrorKind::CommandFailed);
    const std::string message = adapters.error().message();
    // Fatal checks, because the substr below relies on the prefix being there: it throws if the
    // message is shorter than the prefix.
    ASSERT_THAT(message, StartsWith(c.prefix));
    ASSERT_THAT(message, EndsWith(c.suffix));
    // Between them, the system's own description of the code.
    const std::string system_text =
        message.substr(c.prefix.size(), message.size() - c.prefix.size() -
                                            std::min(message.size(), c.suffix.size()));
    // The system's wording varies with the Windows language, so the test asks only that there is
    // some.
    EXPECT_THAT(system_text, Not(IsEmpty())) << message;
    // The first letter is left out so that both "Unknown error" and "unknown error" match.
    EXPECT_THAT(system_text, Not(HasSubstr("nknown error"))) << message;
    EXPECT_TRUE(scan.api->unfreed.empty()) << message;
    EXPECT_EQ(scan.api->closed, scan.api->opened) << message;
  }
}

}  // namespace
}  // namespace varnok
