/*
 * Drives a WebViewBridge against a fake web view, environment, window and dispatcher, then reads
 * the outcome from what those fakes recorded. AttachedView does the opening: it calls open_page
 * and completes the script registration, after which the navigation goes out. A test then posts a
 * message, requests a resource or tries a navigation on the view. Where a message starts work, the
 * rig is settled before the records are compared.
 */
#include <gtest/gtest.h>

#include <memory>

#include "fake_webview.h"
#include "host/bridge_cases.h"
#include "host/webview2/webview_bridge.h"
#include "host/webview2/wide_text.h"

namespace varnok::host {
namespace {

using testing::BridgeCase;
using testing::FakeWebView;

// The .invalid domain is reserved and does not resolve in DNS, so no server can answer for this
// origin. Messages count as the page's own when posted under this address.
constexpr const wchar_t* kPageDocument = L"https://varnok.invalid/index.html";

PageFileSource small_page() {
  // Static because the lookup returns views into these strings: a map that ended with this call
  // would leave them dangling.
  static const std::map<std::string, std::string> files = {
      {"/index.html", "<!doctype html><div id=\"boot-splash\"></div>"},
      {"/assets/index.js", "render()"},
  };
  return {[](const std::string& path) -> std::optional<std::string_view> {
            // The match is exact, so `/assets/index.js?v=1` is found only if the bridge drops the
            // query first, and `/` has to arrive as `/index.html`.
            const auto found = files.find(path);
            if (found == files.end())
              return std::nullopt;
            return std::string_view(found->second);
          },
          "window.__varnokHost = {};"};
}

// One web view with the host attached, as the window has it once the page is open.
struct AttachedView {
  // Members are built in this order and destroyed in reverse. The bridge is handed the ones above
  // it, so it must stay declared after them to be gone before they are.
  testing::DispatcherRig rig;
  testing::FakeHostWindow window;
  ComPtr<FakeWebView> view = ComPtr<FakeWebView>::adopt(new FakeWebView());
  ComPtr<testing::FakeEnvironment> environment =
      ComPtr<testing::FakeEnvironment>::adopt(new testing::FakeEnvironment());
  std::unique_ptr<WebViewBridge> bridge = std::make_unique<WebViewBridge>(
      environment.get(), view.get(), small_page(), rig.dispatcher, window, rig.post_to_main());

  std::vector<HRESULT> failures;

  AttachedView() {
    // The callback keeps `this`, so an AttachedView has to stay where it was built.
    EXPECT_EQ(bridge->open_page([this](HRESULT failed) { failures.push_back(failed); }), S_OK);
    // The fake holds the registration open until this call; without it the bridge would not have
    // navigated yet.
    view->complete_scripts();
  }
  // Converted to UTF-8 so that the scripts compare directly with the narrow strings of the shared
  // cases.
  std::vector<std::string> page_received() const {
    std::vector<std::string> scripts;
    for (const std::wstring& script : view->executed_scripts)
      scripts.push_back(to_utf8(script));
    return scripts;
  }
};

class SharedBridgeCase : public ::testing::TestWithParam<BridgeCase> {};

TEST_P(SharedBridgeCase, ThePageReceivesTheAnswer) {
  const BridgeCase& c = GetParam();
  AttachedView host;
  // A case that is not from the page sends its message from a foreign address, so the source is
  // all that sets it apart.
  host.view->post_message(c.from_page ? kPageDocument : L"https://varnok.example/",
                          to_wide(c.message));
  // Lets the work started by the message finish; compared earlier, an answer still under way would
  // count as missing.
  host.rig.settle();
  EXPECT_EQ(host.page_received(), c.scripts);
  EXPECT_EQ(host.window.calls, c.window_calls);
  EXPECT_EQ(host.rig.exit_code, c.exit_code);
}

INSTANTIATE_TEST_SUITE_P(WebViewBridge, SharedBridgeCase,
                         ::testing::ValuesIn(testing::bridge_cases()), testing::CaseName());

TEST(WebViewBridge, OpensThePageWithTheHostScriptFirst) {
  AttachedView host;
  EXPECT_EQ(host.view->document_scripts, std::vector<std::wstring>{L"window.__varnokHost = {};"});
  EXPECT_EQ(host.view->resource_filters, std::vector<std::wstring>{L"https://varnok.invalid/*"});
  EXPECT_EQ(host.view->navigations, std::vector<std::wstring>{kPageDocument});
  EXPECT_TRUE(host.failures.empty());
  EXPECT_EQ(host.view->settings->web_messages, true);
  EXPECT_EQ(host.view->settings->host_objects, false);
  EXPECT_EQ(host.view->settings->dev_tools, false);
  EXPECT_EQ(host.view->settings->zoom, false);
}

// A page loaded before the host script is in place would have no bridge to the core.
TEST(WebViewBridge, NavigatesOnlyOnceTheHostScriptIsAdded) {
  // Built by hand because AttachedView completes the scripts in its constructor, and this test
  // looks at the state before that.
  testing::DispatcherRig rig;
  testing::FakeHostWindow window;
  const auto view = ComPtr<FakeWebView>::adopt(new FakeWebView());
  const auto environment = ComPtr<testing::FakeEnvironment>::adopt(new testing::FakeEnvironment());
  WebViewBridge bridge(environment.get(), view.get(), small_page(), rig.dispatcher, window,
                       rig.post_to_main());
  std::vector<HRESULT> failures;
  ASSERT_EQ(bridge.open_page([&](HRESULT failed) { failures.push_back(failed); }), S_OK);
  EXPECT_TRUE(view->navigations.empty());
  // open_page has already returned S_OK, so a registration that fails later can be reported only
  // through the callback: once, and with no navigation.
  view->complete_scripts(E_ACCESSDENIED);
  EXPECT_TRUE(view->navigations.empty());
  EXPECT_EQ(failures, std::vector<HRESULT>{E_ACCESSDENIED});
}

// A reloaded page would offer Start again for the card its predecessor is still writing.
TEST(WebViewBridge, RefusesToReloadThePageWhileACardIsBeingFlashed) {
  AttachedView host;
  // The doubled backslash in the raw literal is JSON's escape, so the command gets `C:\i.img`.
  host.view->post_message(
      kPageDocument,
      LR"({"id":1,"op":"invoke","args":{"command":"start_flash","args":{"request":)"
      LR"({"imagePath":"C:\\i.img","targetDevice":"PhysicalDrive3","ssid":"","password":""}}}})");
  // navigate_to gives true when the bridge cancelled the navigation. The rig has not been settled
  // yet, so the flash still counts as running here.
  EXPECT_TRUE(host.view->navigate_to(kPageDocument)) << "reloaded during the flash";
  host.rig.settle();
  EXPECT_FALSE(host.view->navigate_to(kPageDocument)) << "reload refused after the flash";
}

TEST(WebViewBridge, ServesThePageFilesFromItsOwnOriginOnly) {
  AttachedView host;
  const testing::FakeResponse* index = host.view->request_resource(L"https://varnok.invalid/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->status, 200);
  EXPECT_NE(index->headers.find(L"Content-Type: text/html"), std::wstring::npos);
  EXPECT_EQ(index->content, "<!doctype html><div id=\"boot-splash\"></div>");

  const testing::FakeResponse* script =
      host.view->request_resource(L"https://varnok.invalid/assets/index.js?v=1");
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(script->status, 200);
  EXPECT_NE(script->headers.find(L"Content-Type: text/javascript"), std::wstring::npos);
  EXPECT_EQ(script->content, "render()");

  // One file that does not exist, two paths that would reach index.html if `..` were resolved,
  // plain or percent-encoded, and a host that merely begins with the page's host name.
  for (const wchar_t* uri :
       {L"https://varnok.invalid/missing.css", L"https://varnok.invalid/assets/../index.html",
        L"https://varnok.invalid/%2e%2e/index.html",
        L"https://varnok.invalid.example/index.html"}) {
    const testing::FakeResponse* refused = host.view->request_resource(uri);
    // WebView2 carries on with a request that gets no response, so a refusal has to be an explicit
    // 404.
    ASSERT_NE(refused, nullptr) << to_utf8(uri);
    EXPECT_EQ(refused->status, 404) << to_utf8(uri);
    EXPECT_TRUE(refused->content.empty());
  }
}

TEST(WebViewBridge, NeverLeavesThePageNorOpensWindows) {
  AttachedView host;
  EXPECT_FALSE(host.view->navigate_to(L"https://varnok.invalid/index.html"));
  for (const wchar_t* away : {L"https://varnok.io/", L"file:///C:/Users/me/card.img",
                              L"data:text/html,<p>x</p>", L"https://varnok.invalid.example/"}) {
    EXPECT_TRUE(host.view->navigate_to(away)) << to_utf8(away);
  }
  EXPECT_TRUE(host.view->new_window_refused(L"https://varnok.io/help"));
  EXPECT_TRUE(host.view->new_window_refused(L"https://varnok.invalid/index.html"));
  EXPECT_TRUE(host.window.calls.empty());
}

TEST(WebViewBridge, IgnoresMessagesThatAreNotStrings) {
  AttachedView host;
  // Sent from the page's own address, so the missing string is the only reason to ignore it.
  host.view->post_message(kPageDocument, std::nullopt);
  host.rig.settle();
  EXPECT_TRUE(host.view->executed_scripts.empty());
}

TEST(WebViewBridge, EventsReachThePageAndHandlersGoWithTheBridge) {
  AttachedView host;
  host.bridge->bridge().deliver_event("flash-progress", R"({"percent":40,"phase":"flash"})");
  EXPECT_EQ(host.page_received(), std::vector<std::string>{testing::kProgressEventScript});
  // Checked before the reset, so that finding none afterwards proves they were removed; a handler
  // left behind would call into a destroyed bridge.
  ASSERT_TRUE(host.view->has_handlers());
  host.bridge.reset();
  EXPECT_FALSE(host.view->has_handlers());
}

}  // namespace
}  // namespace varnok::host
