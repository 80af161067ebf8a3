#include "core/catalogue/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "core/catalogue/content_range.h"
#include "fake_image_module.h"
#include "platform/file_sync.h"
#include "support/recording_event_sink.h"
#include "support/test_http_server.h"

namespace varnok {
namespace {

using testing::read_file;
using testing::TestHttpServer;
using testing::write_file;

constexpr std::size_t kImageSize = 5000;
const char* const kCrMessage =
    "Network error: server returned an invalid or unexpected Content-Range for the image download";

// Forwards events to a recorder and lets a test react to them on the download's thread.
class HookedEventSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) noexcept override {
    const Json payload = Json::parse(payload_json);
    if (hook)
      hook(payload);
    recorder.emit(event, std::move(payload_json));
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> result;
    for (const auto& event : recorder.events())
      result.push_back(event.payload["message"]);
    return result;
  }

  std::function<void(const Json&)> hook;
  testing::RecordingEventSink recorder;
};

std::uint64_t range_start(const httplib::Request& request) {
  const std::string range = request.get_header_value("Range");
  return range.empty() ? 0 : std::stoull(range.substr(6));
}

// A 206 for the requested range whose body breaks off after `cut` bytes.
void serve_range_cut_off(const httplib::Request& request, httplib::Response& response,
                         const std::string& image, std::size_t cut) {
  const std::uint64_t start = range_start(request);
  response.status = 206;
  response.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                           std::to_string(image.size() - 1) + "/" +
                                           std::to_string(image.size()));
  testing::serve_cut_off(response, image.substr(start, cut), image.size() - start);
}

// Sends `body` without a declared length (chunked): the end of the body is its only end.
void serve_unsized(httplib::Response& response, std::string body) {
  response.set_chunked_content_provider(
      "application/octet-stream", [body = std::move(body)](std::size_t, httplib::DataSink& sink) {
        if (!body.empty())
          sink.write(body.data(), body.size());
        sink.done();
        return true;
      });
}

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : image_(testing::patterned_bytes(kImageSize)) {
    std::filesystem::create_directories(cache_dir());
    services_.cache.downloads_folder = [dir = cache_dir()] { return std::optional(dir); };
    services_.cache.process_id = [] { return std::uint64_t{1}; };
    services_.inspect_image = testing::fake_inspect_image;
    services_.sync_file = sync_file_to_storage;
  }

  // Answers the n-th request with the n-th handler; the last one answers every later request.
  void serve_in_turn(std::vector<TestHttpServer::Handler> handlers) {
    server_.on_get("/img/(.*)", [this, handlers = std::move(handlers)](const httplib::Request& req,
                                                                       httplib::Response& res) {
      const std::size_t turn = std::min<std::size_t>(turn_++, handlers.size() - 1);
      handlers[turn](req, res);
    });
  }
  TestHttpServer::Handler well_behaved() const {
    return [this](const httplib::Request& req, httplib::Response& res) {
      testing::serve_with_ranges(req, res, image_);
    };
  }

  Result<DownloadVersionResult> download(std::string name = "1.0",
                                         std::optional<BasicAuthConfig> auth = std::nullopt) {
    const DownloadVersionRequest request{std::move(name), server_.url("/img/" + file_name_),
                                         std::move(auth)};
    return download_image(request, events_, cancel_, services_, options_);
  }

  std::filesystem::path cache_dir() const { return scratch_.path() / "Downloads"; }
  std::filesystem::path final_path() const { return cache_dir() / file_name_; }
  std::filesystem::path part_path() const { return cache_dir() / (file_name_ + ".part"); }
  std::vector<std::optional<std::string>> ranges_asked() const {
    std::vector<std::optional<std::string>> ranges;
    for (const auto& request : server_.requests())
      ranges.push_back(request.range);
    return ranges;
  }

  testing::ScratchDir scratch_;
  std::string image_;
  std::string file_name_ = "varnok-1.0-0123456789abcdef.img";
  TestHttpServer server_;
  std::atomic<std::size_t> turn_{0};
  DownloadServices services_;
  DownloadOptions options_{std::chrono::seconds(5), std::nullopt};
  HookedEventSink events_;
  CancelFlag cancel_;
};

TEST(ContentRangeTest, AcceptsOnlyARangeThatContinuesThePartialFile) {
  struct Case {
    const char* header;
    std::optional<std::uint64_t> content_length;
    std::optional<ContentRange> range;
  };
  const Case cases[] = {
      {"bytes 1000-4999/5000", 4000, ContentRange{5000, 5000}},
      {"bytes 1000-4999/5000", std::nullopt, ContentRange{5000, 5000}},
      {"bytes 1000-1999/*", 1000, ContentRange{2000, 0}},
      {"bytes 1000-4999/4999", 4000, std::nullopt},   // total below the end
      {"bytes 999-4999/5000", 4001, std::nullopt},    // starts elsewhere
      {"bytes 1000-4999/5000", 3999, std::nullopt},   // length disagrees
      {"bytes 1000-999/5000", 0, std::nullopt},       // ends before it starts
      {"Bytes 1000-4999/5000", 4000, std::nullopt},   // unit spelled otherwise
      {"bytes  1000-4999/5000", 4000, std::nullopt},  // two spaces
      {"bytes 1000-4999", 4000, std::nullopt},
      {"bytes +1000-4999/5000", 4000, std::nullopt},
      {"bytes 1000-18446744073709551615/*", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<ContentRange> range = parse_content_range(c.header, 1000, c.content_length);
    if (c.range) {
      EXPECT_EQ(range, *c.range) << c.header;
    } else {
      ASSERT_FALSE(range) << c.header;
      EXPECT_EQ(range.error().message(), kCrMessage);
    }
  }
}

TEST_F(DownloadTest, RejectsABadRequestBeforeAnyAccess) {
  serve_in_turn({well_behaved()});
  const DownloadVersionRequest blank{"   ", server_.url("/img/x.img"), std::nullopt};
  const DownloadVersionRequest upper{"1.0", "HTTPS://h/x.img", std::nullopt};
  EXPECT_EQ(download_image(blank, events_, cancel_, services_, options_).error().message(),
            "Invalid input: version name is required");
  EXPECT_EQ(download_image(upper, events_, cancel_, services_, options_).error().message(),
            "Invalid input: version URL must be http or https");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(events_.recorder.events().empty());
}

TEST_F(DownloadTest, FreshDownloadOverHttpsWithBasicCredentials) {
  if (!TestHttpServer::kHttpsAvailable)
    GTEST_SKIP() << TestHttpServer::kNoHttpsReason;
  TestHttpServer https(TestHttpServer::Scheme::Https);
  https.on_get("/img/(.*)", well_behaved());
  options_.trusted_ca_file = https.ca_file();
  const DownloadVersionRequest request{" 1.0 ", https.url("/img/" + file_name_),
                                       BasicAuthConfig{"user", "p:ss wörd"}};
  const auto result = download_image(request, events_, cancel_, services_, options_);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, (DownloadVersionResult{final_path().string(), false}));
  EXPECT_EQ(read_file(final_path()), image_);
  EXPECT_FALSE(std::filesystem::exists(part_path()));

  ASSERT_EQ(https.requests().size(), 1u);
  const testing::SeenRequest seen = https.requests()[0];
  EXPECT_EQ(seen.authorization, "Basic dXNlcjpwOnNzIHfDtnJk");  // base64 of "user:p:ss wörd"
  EXPECT_FALSE(seen.range);
  for (const std::string& header : seen.header_names) {
    EXPECT_TRUE(header == "Host" || header == "Authorization" || header == "REMOTE_ADDR" ||
                header == "REMOTE_PORT" || header == "LOCAL_ADDR" || header == "LOCAL_PORT")
        << header;
  }
  const auto events = events_.recorder.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(
      events.front().payload.dump(),
      R"({"message":"Downloading Varnok image","bytesReceived":0,"totalBytes":5000,"percent":0})");
  EXPECT_EQ(
      events.back().payload.dump(),
      R"({"message":"Download completed","bytesReceived":5000,"totalBytes":5000,"percent":100})");
  for (const auto& event : events)
    EXPECT_EQ(event.name, "download-progress");
}

TEST_F(DownloadTest, CredentialsDoNotFollowARedirectToAnotherServer) {
  serve_in_turn({well_behaved()});
  TestHttpServer front;
  front.on_get("/img/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(server_.url(req.path));
  });
  const DownloadVersionRequest request{"1.0", front.url("/img/" + file_name_),
                                       BasicAuthConfig{"user", "secret"}};
  ASSERT_TRUE(download_image(request, events_, cancel_, services_, options_));
  EXPECT_EQ(read_file(final_path()), image_);
  ASSERT_EQ(front.requests().size(), 1u);
  EXPECT_TRUE(front.requests()[0].authorization);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_FALSE(server_.requests()[0].authorization);
}

TEST_F(DownloadTest, AlreadyDownloadedImageMakesNoRequest) {
  serve_in_turn({well_behaved()});
  write_file(final_path(), "image");
  const auto result = download();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, (DownloadVersionResult{final_path().string(), true}));
  EXPECT_TRUE(server_.requests().empty());
  ASSERT_EQ(events_.recorder.events().size(), 1u);
  EXPECT_EQ(
      events_.recorder.events()[0].payload.dump(),
      R"({"message":"Image already downloaded","bytesReceived":1,"totalBytes":1,"percent":100})");
}

TEST_F(DownloadTest, UnusableFileUnderTheFinalNameIsLeftAlone) {
  serve_in_turn({well_behaved()});
  write_file(final_path(), "");
  const auto result = download();
  ASSERT_TRUE(result) << result.error().message();
  const std::filesystem::path numbered = cache_dir() / "varnok-1.0-0123456789abcdef-2.img";
  EXPECT_EQ(result->image_path, numbered.string());
  EXPECT_EQ(read_file(numbered), image_);
  EXPECT_EQ(read_file(final_path()), "");
}

TEST_F(DownloadTest, ResumesWithARangeRequest) {
  serve_in_turn({well_behaved()});
  write_file(part_path(), image_.substr(0, 1000));
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(final_path()), image_);
  EXPECT_EQ(ranges_asked(), (std::vector<std::optional<std::string>>{"bytes=1000-"}));
  EXPECT_EQ(
      events_.recorder.events().front().payload.dump(),
      R"({"message":"Resuming Varnok image download","bytesReceived":1000,"totalBytes":5000,"percent":20})");
}

TEST_F(DownloadTest, SkipsTheHeldPrefixWhenTheServerIgnoresRange) {
  serve_in_turn({[this](const httplib::Request&, httplib::Response& res) {
    res.set_content(image_, "application/octet-stream");
  }});
  write_file(part_path(), image_.substr(0, 1000));
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(final_path()), image_);
}

TEST_F(DownloadTest, WholeResponseShorterThanThePartialFileFails) {
  serve_in_turn({[this](const httplib::Request&, httplib::Response& res) {
    res.set_content(image_.substr(0, 800), "application/octet-stream");
  }});
  write_file(part_path(), image_.substr(0, 1000));
  const auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Network error: cached partial image is larger than the server's image; remove the "
            ".part file and retry");
  EXPECT_EQ(read_file(part_path()), image_.substr(0, 1000));
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(DownloadTest, InvalidContentRangeFailsWithoutRetry) {
  const std::optional<std::string> headers[] = {"bytes 0-3999/5000", "bytes 1000-4999/4000",
                                                "items 1000-4999/5000", std::nullopt};
  for (const auto& header : headers) {
    TestHttpServer server;
    server.on_get("/img/(.*)", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 206;
      if (header)
        res.set_header("Content-Range", *header);
      res.set_content(image_.substr(1000), "application/octet-stream");
    });
    write_file(part_path(), image_.substr(0, 1000));
    const DownloadVersionRequest request{"1.0", server.url("/img/" + file_name_), std::nullopt};
    const auto result = download_image(request, events_, cancel_, services_, options_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), kCrMessage) << header.value_or("(none)");
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(DownloadTest, BodyOtherThanTheAdvertisedRangeFailsWithoutRetry) {
  // Each answer advertises the next 1000 bytes and sends more or fewer.
  for (const std::size_t sent : {std::size_t{1500}, std::size_t{500}}) {
    SCOPED_TRACE(sent);
    std::filesystem::remove(part_path());
    TestHttpServer server;
    server.on_get("/img/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
      const std::uint64_t start = range_start(req);
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                          std::to_string(start + 999) + "/5000");
      serve_unsized(res, image_.substr(start, sent));
    });
    write_file(part_path(), image_.substr(0, 1000));
    const DownloadVersionRequest request{"1.0", server.url("/img/" + file_name_), std::nullopt};
    const auto result = download_image(request, events_, cancel_, services_, options_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Network error: download response length does not match the advertised image range");
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(DownloadTest, ShortRangeResponseIsFollowedByARequestForTheRest) {
  serve_in_turn({[this](const httplib::Request&, httplib::Response& res) {
                   res.status = 206;
                   res.set_header("Content-Range", "bytes 0-999/5000");
                   res.set_content(image_.substr(0, 1000), "application/octet-stream");
                 },
                 well_behaved()});
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(final_path()), image_);
  EXPECT_EQ(ranges_asked(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=1000-"}));
}

TEST_F(DownloadTest, UnknownTotalCompletesAfterOneResponseAtZeroPercent) {
  serve_in_turn({[this](const httplib::Request&, httplib::Response& res) {
    res.status = 206;
    res.set_header("Content-Range", "bytes 1000-4999/*");
    res.set_content(image_.substr(1000), "application/octet-stream");
  }});
  write_file(part_path(), image_.substr(0, 1000));
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(final_path()), image_);
  EXPECT_EQ(server_.requests().size(), 1u);
  const auto events = events_.recorder.events();
  for (std::size_t i = 0; i + 1 < events.size(); ++i)
    EXPECT_EQ(events[i].payload["percent"], 0) << events[i].payload.dump();
  EXPECT_EQ(events.back().payload["message"], "Download completed");
}

TEST_F(DownloadTest, RangeNotSatisfiableFinishesAHeldImageOrSaysWhatToDo) {
  const std::string refused =
      "Network error: failed to download 1.0: HTTP 416 Range Not Satisfiable";
  const std::string hint = refused + "; remove the .part file and retry";
  struct Case {
    const char* label;
    std::size_t held;  // bytes of the partial file, a prefix of the image and what follows it
    std::optional<std::string> content_range;
    std::optional<std::string> error;  // nothing: the held bytes become the image
  };
  const Case cases[] = {
      {"the whole image held", kImageSize, "bytes */5000", std::nullopt},
      {"more held than the image", kImageSize + 1000, "bytes */5000", hint},
      {"less held than the image", kImageSize - 1000, "bytes */5000", hint},
      {"no length named", kImageSize, std::nullopt, hint},
      {"length not a number", kImageSize, "bytes */5k", hint},
      {"another unit", kImageSize, "items */5000", hint},
      {"a range instead of a length", kImageSize, "bytes 0-4999/5000", hint},
      {"no range asked for", 0, "bytes */5000", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(final_path());
    std::filesystem::remove(part_path());
    const std::string held = testing::patterned_bytes(c.held);
    if (c.held > 0)
      write_file(part_path(), held);
    TestHttpServer server;
    server.on_get("/img/(.*)", [&c](const httplib::Request&, httplib::Response& res) {
      res.status = 416;
      if (c.content_range)
        res.set_header("Content-Range", *c.content_range);
    });
    HookedEventSink events;
    const DownloadVersionRequest request{"1.0", server.url("/img/" + file_name_), std::nullopt};
    const auto result = download_image(request, events, cancel_, services_, options_);
    EXPECT_EQ(server.requests().size(), 1u);

    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *c.error);
      EXPECT_FALSE(std::filesystem::exists(final_path()));
      if (c.held > 0) {
        EXPECT_EQ(read_file(part_path()), held);
      }
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, (DownloadVersionResult{final_path().string(), false}));
    EXPECT_EQ(read_file(final_path()), image_);
    EXPECT_FALSE(std::filesystem::exists(part_path()));
    std::vector<std::string> sent;
    for (const auto& event : events.recorder.events())
      sent.push_back(event.payload.dump());
    EXPECT_EQ(
        sent,
        (std::vector<std::string>{
            R"({"message":"Resuming Varnok image download","bytesReceived":5000,"totalBytes":5000,"percent":100})",
            R"({"message":"Download completed","bytesReceived":5000,"totalBytes":5000,"percent":100})"}));
  }
}

TEST_F(DownloadTest, WholeImageHeldCompletesWhenTheServerIgnoresTheRange) {
  serve_in_turn({[this](const httplib::Request&, httplib::Response& res) {
    res.set_content(image_, "application/octet-stream");
  }});
  write_file(part_path(), image_);
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(final_path()), image_);
  EXPECT_FALSE(std::filesystem::exists(part_path()));
}

TEST_F(DownloadTest, NotFoundIsNotRetried) {
  serve_in_turn({[](const httplib::Request&, httplib::Response& res) { res.status = 404; }});
  const auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Network error: failed to download 1.0: HTTP 404 Not Found");
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(part_path()));
}

TEST_F(DownloadTest, ThreeResetsInARowEndTheDownload) {
  serve_in_turn({[this](const httplib::Request& req, httplib::Response& res) {
    serve_range_cut_off(req, res, image_, 0);
  }});
  write_file(part_path(), image_.substr(0, 1000));
  const auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Network error: download interrupted after 3 consecutive resume failures: I/O error: "
            "request or response body error");
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(read_file(part_path()), image_.substr(0, 1000));
  const auto events = events_.recorder.events();
  std::vector<std::string> retries;
  for (const auto& event : events) {
    if (event.payload["message"].get<std::string>().starts_with("Download interrupted"))
      retries.push_back(event.payload.dump());
  }
  EXPECT_EQ(
      retries,
      (std::vector<std::string>{
          R"j({"message":"Download interrupted, retrying (1/3)","bytesReceived":1000,"totalBytes":5000,"percent":20})j",
          R"j({"message":"Download interrupted, retrying (2/3)","bytesReceived":1000,"totalBytes":5000,"percent":20})j"}));
}

TEST_F(DownloadTest, BodyEndingInsideTheHeldPrefixIsRetried) {
  // The server ignores the range and its unsized body ends before the 1000 bytes already held.
  const auto ends_early = [this](const httplib::Request&, httplib::Response& res) {
    serve_unsized(res, image_.substr(0, 500));
  };
  serve_in_turn({ends_early, well_behaved()});
  write_file(part_path(), image_.substr(0, 1000));
  const auto retried = download();
  ASSERT_TRUE(retried) << retried.error().message();
  EXPECT_EQ(read_file(final_path()), image_);
  EXPECT_EQ(ranges_asked(),
            (std::vector<std::optional<std::string>>{"bytes=1000-", "bytes=1000-"}));
  const std::vector<std::string> messages = events_.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Download interrupted, retrying (1/3)"),
            1);

  std::filesystem::remove(final_path());
  write_file(part_path(), image_.substr(0, 1000));
  TestHttpServer always_early;
  always_early.on_get("/img/(.*)", ends_early);
  const DownloadVersionRequest request{"1.0", always_early.url("/img/" + file_name_), std::nullopt};
  const auto failed = download_image(request, events_, cancel_, services_, options_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Network error: download interrupted after 3 consecutive resume failures: I/O error: "
            "download ended before the cached image prefix could be skipped");
  EXPECT_EQ(always_early.requests().size(), 3u);
  EXPECT_EQ(read_file(part_path()), image_.substr(0, 1000));
}

TEST_F(DownloadTest, FullDiskEndsTheDownloadWithoutRetry) {
  // The kernel's always-full device answers every write as a full file system does.
  const std::filesystem::path full_device = "/dev/full";
  std::error_code error;
  if (!std::filesystem::is_character_file(full_device, error))
    GTEST_SKIP() << "needs /dev/full";
  std::filesystem::create_symlink(full_device, part_path());
  serve_in_turn({well_behaved()});
  const auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "I/O error: No space left on device (os error 28)");
  EXPECT_EQ(server_.requests().size(), 1u);
  for (const std::string& message : events_.messages())
    EXPECT_FALSE(message.starts_with("Download interrupted")) << message;
}

TEST_F(DownloadTest, RedirectWithoutAnAddressIsAFailingStatus) {
  std::string unreachable;
  {
    TestHttpServer gone;
    unreachable = gone.url("/img/" + file_name_);
  }
  struct Case {
    const char* location;
    const char* body;
    std::string error;
    bool error_is_prefix = false;
  };
  const Case cases[] = {
      {"", "moved", "Network error: failed to download 1.0: HTTP 302 Found"},
      {"   ", "", "Network error: failed to download 1.0: HTTP 302 Found"},
      // A redirect that is followed and then fails is that failure, not the redirect's status.
      {unreachable.c_str(), "moved",
       "Network error: download interrupted after 3 consecutive resume failures: could not "
       "connect",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    TestHttpServer server;
    server.on_get("/img/(.*)", [&c](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", c.location);
      res.set_content(c.body, "text/plain");
    });
    const DownloadVersionRequest request{"1.0", server.url("/img/" + file_name_), std::nullopt};
    const auto result = download_image(request, events_, cancel_, services_, options_);
    ASSERT_FALSE(result);
    const std::string message = result.error().message();
    EXPECT_EQ(c.error_is_prefix ? message.substr(0, c.error.size()) : message, c.error);
    EXPECT_FALSE(std::filesystem::exists(part_path()));
  }
}

TEST_F(DownloadTest, WrittenDataResetsTheFailureCount) {
  const auto reset = [this](std::size_t cut) {
    return [this, cut](const httplib::Request& req, httplib::Response& res) {
      serve_range_cut_off(req, res, image_, cut);
    };
  };
  const auto chunk = [this](const httplib::Request&, httplib::Response& res) {
    res.status = 206;
    res.set_header("Content-Range", "bytes 0-699/5000");
    res.set_content(image_.substr(0, 700), "application/octet-stream");
  };
  serve_in_turn({reset(0), reset(0), chunk, reset(0), reset(0), well_behaved()});
  const auto result = download();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(read_file(final_path()), image_);
  EXPECT_EQ(ranges_asked(),
            (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, std::nullopt,
                                                     "bytes=700-", "bytes=700-", "bytes=700-"}));

  // A reset after data counts too: data, then three resets in a row, is the end.
  turn_ = 0;
  std::filesystem::remove(final_path());
  TestHttpServer second;
  second.on_get("/img/(.*)",
                [&, turn = 0](const httplib::Request& req, httplib::Response& res) mutable {
                  serve_range_cut_off(req, res, image_, turn++ == 0 ? 700 : 0);
                });
  const DownloadVersionRequest request{"1.0", second.url("/img/" + file_name_), std::nullopt};
  const auto failed = download_image(request, events_, cancel_, services_, options_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(second.requests().size(), 3u);
  EXPECT_EQ(read_file(part_path()), image_.substr(0, 700));
}

TEST_F(DownloadTest, RefusedConnectionsAreRetriedThenReported) {
  std::string unreachable;
  {
    TestHttpServer gone;
    unreachable = gone.url("/img/" + file_name_);
  }
  const DownloadVersionRequest request{"1.0", unreachable, std::nullopt};
  const auto result = download_image(request, events_, cancel_, services_, options_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with(
      "Network error: download interrupted after 3 consecutive resume failures: could not connect"))
      << result.error().message();
}

TEST_F(DownloadTest, StalledBodyEndsTheDownloadAtOnce) {
  options_.timeout = std::chrono::seconds(1);
  serve_in_turn({[this](const httplib::Request&, httplib::Response& res) {
    testing::serve_stalled(server_, res, image_.substr(0, 1000), image_.size());
  }});
  const auto result = download();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "I/O error: error decoding response body");
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(read_file(part_path()), image_.substr(0, 1000));
  for (const std::string& message : events_.messages())
    EXPECT_FALSE(message.starts_with("Download interrupted")) << message;
}

TEST_F(DownloadTest, CancelMidStreamKeepsThePartialFileForTheNextCall) {
  image_ = testing::patterned_bytes(16 << 20, 3);
  serve_in_turn({well_behaved()});
  events_.hook = [this](const Json& payload) {
    if (payload["bytesReceived"].get<std::uint64_t>() > 0)
      cancel_download(cancel_);
  };
  const auto canceled = download();
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(), "Download canceled by user.");
  const std::string held = read_file(part_path());
  ASSERT_GT(held.size(), 0u);
  ASSERT_LT(held.size(), image_.size());
  EXPECT_EQ(held, image_.substr(0, held.size()));

  events_.hook = nullptr;
  cancel_.clear();
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(final_path()), image_);
  EXPECT_EQ(server_.requests().back().range, "bytes=" + std::to_string(held.size()) + "-");
  EXPECT_TRUE(std::find(events_.messages().begin(), events_.messages().end(),
                        "Resuming Varnok image download") != events_.messages().end());
}

TEST_F(DownloadTest, ProgressEventsComeInTwoPercentSteps) {
  image_ = testing::patterned_bytes(8 << 20, 5);
  serve_in_turn({well_behaved()});
  ASSERT_TRUE(download());
  std::vector<std::uint32_t> percents;
  for (const auto& event : events_.recorder.events()) {
    if (event.payload["message"] == "Downloading Varnok image")
      percents.push_back(event.payload["percent"]);
  }
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.front(), 0u);
  EXPECT_EQ(percents.back(), 100u);
  // Each event is at least two points on, except that every chunk at a rounded 100 reports.
  for (std::size_t i = 1; i < percents.size(); ++i) {
    if (percents[i] != 100) {
      EXPECT_GE(percents[i], percents[i - 1] + 2) << i;
    }
  }
  EXPECT_LE(percents.size(), 60u);
}

TEST_F(DownloadTest, FileProblemsAreIoErrorsAndUnusableResultsAreReported) {
  serve_in_turn({well_behaved()});
  std::filesystem::create_directories(part_path());  // the partial file cannot be opened
  const auto blocked = download();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ErrorKind::Io);
  std::filesystem::remove(part_path());

  image_ = "broken image";
  const auto unusable = download();
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().message(), "Invalid input: not an image");
  EXPECT_EQ(read_file(final_path()), image_);  // the renamed file stays
}

}  // namespace
}  // namespace varnok
