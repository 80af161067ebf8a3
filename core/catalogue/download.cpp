/*
 * Downloads an image into a partial file and renames it to its cache name once complete.
 * download_image picks the names and opens one HTTP session; transfer_until_complete then runs
 * attempts, each of which measures the partial file, asks for the bytes after it and streams the
 * response through AttemptCopy. DownloadCall carries the failure count, the last total and the
 * sync tracker from attempt to attempt, while AttemptCopy holds one response's state and the
 * reason it stopped. run_attempt turns that into a retry, a further request, completion or a final
 * error, and finish settles the sync before the rename.
 */
#include "core/catalogue/download.h"

#include <algorithm>
#include <variant>

#include "core/app/progress.h"
#include "core/app/utf8.h"
#include "core/catalogue/background_sync.h"
#include "core/catalogue/cache_naming.h"
#include "core/catalogue/content_range.h"
#include "core/catalogue/download_retry.h"
#include "core/catalogue/http_client.h"
#include "core/catalogue/http_status.h"
#include "core/catalogue/image_cache.h"
#include "core/catalogue/partial_file.h"

namespace varnok {
namespace {

constexpr std::uint8_t kFailureLimit = 3;
constexpr std::uint32_t kProgressStep = 2;
constexpr std::uint32_t kThresholdCeiling = 255;
constexpr long kRangeNotSatisfiable = 416;

// How one response continues the partial file.
struct ResponsePlan {
  std::optional<std::uint64_t> expected_end;
  std::uint64_t total = 0;
  std::uint64_t bytes_to_skip = 0;
};

// Runs before the partial file is opened, so a refused response leaves the held bytes untouched. A
// 206 without a Content-Range is parsed as empty text and refused.
Result<ResponsePlan> plan_response(const ResponseHead& head, std::uint64_t resume_offset) {
  if (head.status == 206) {
    const Result<ContentRange> range =
        parse_content_range(head.content_range.value_or(""), resume_offset, head.content_length);
    if (!range)
      return fail(range.error());
    return ResponsePlan{range->expected_end, range->total, 0};
  }
  // The whole file, whatever the Range asked for: its first bytes are already held.
  if (head.content_length && *head.content_length < resume_offset) {
    return fail(AppError::network(
        "cached partial image is larger than the server's image; remove the .part file and "
        "retry"));
  }
  // With 300 bytes held and a Content-Length of 1000, the plan is end 1000, total 1000 and 300
  // bytes to skip. If the lengths are equal, the whole body is skipped and nothing is written.
  // Without a length there is no expected end and the total is 0, so the normal end of the
  // transfer decides completion.
  return ResponsePlan{head.content_length, head.content_length.value_or(0), resume_offset};
}

// A partial file that does not exist yet counts as 0, which makes the attempt request the whole
// image and open the file in Truncate mode.
std::uint64_t file_length_or_zero(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t length = std::filesystem::file_size(path, error);
  return error ? 0 : length;
}

AppError io_error_from(const std::error_code& error) {
  return AppError::io(IoError::from_os(error.value(), IoKind::Other, error.message()));
}

// The state of one call that outlives its attempts.
struct DownloadCall {
  const DownloadVersionRequest& request;
  EventSink& events;
  const CancelFlag& cancel;
  std::filesystem::path partial;
  BackgroundSync& durability;
  // Goes back to 0 whenever new bytes are written, so the limit applies to failures in a row
  // without progress, not to the whole download.
  std::uint8_t consecutive_failures = 0;
  // Kept here because the retry message is sent between attempts, when the AttemptCopy that knew
  // the total is gone. It stays 0 until a response is accepted.
  std::uint64_t last_known_total = 0;
};

// One request's response copied into the partial file. It stops the transfer on the first
// fatal problem, a cancel, or a failed write, and keeps the reason for the attempt loop.
class AttemptCopy final : public ResponseHandler {
 public:
  // received_ is a position in the image rather than a count for this response, so it starts at
  // the resume offset and can be compared directly with expected_end and total.
  AttemptCopy(DownloadCall& call, std::uint64_t resume_offset)
      : call_(call), resume_offset_(resume_offset), received_(resume_offset) {}

  bool on_head(const ResponseHead& head) override {
    head_seen_ = true;
    // This must come before the general status check, which would make a 416 fatal. With nothing
    // held no range was requested, so a 416 is then an ordinary failure.
    if (head.status == kRangeNotSatisfiable && resume_offset_ > 0)
      return on_range_not_satisfiable(head);
    if (head.status < 200 || head.status > 299) {
      fatal_ = AppError::network(status_failure_text(head.status));
      return false;
    }
    Result<ResponsePlan> plan = plan_response(head, resume_offset_);
    if (!plan) {
      fatal_ = plan.error();
      return false;
    }
    plan_ = *plan;
    call_.last_known_total = plan_.total;
    return open_partial_file();
  }

  bool on_body(std::span<const std::byte> data) override {
    // Checked before the write, so the chunk that arrives after a cancel is dropped. The callback
    // given to the session covers the time when no data arrives.
    if (call_.cancel.is_requested()) {
      canceled_ = true;
      return false;
    }
    // The prefix may span several chunks. With 300 bytes to skip, a first chunk of 128 is dropped
    // whole and leaves 172; a second of 256 loses 172 and its last 84 bytes are written.
    const std::size_t skipped =
        static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), plan_.bytes_to_skip));
    plan_.bytes_to_skip -= skipped;
    data = data.subspan(skipped);
    if (data.empty())
      return true;
    if (!file_)
      return false;
    if (auto written = file_->write(data); !written) {
      transfer_error_ = written.error();
      return false;
    }
    call_.durability.note_written(data.size());
    // Skipped bytes return earlier and never get here, so a server that keeps resending the prefix
    // and breaking off still runs into the failure limit.
    call_.consecutive_failures = 0;
    received_ += data.size();
    report_progress();
    return true;
  }

  // Called after a response that ended normally: whether the body was what it promised.
  std::optional<IoError> unfinished_skip() const {
    if (plan_.bytes_to_skip == 0)
      return std::nullopt;
    return IoError::custom(IoKind::EndOfData,
                           "download ended before the cached image prefix could be skipped");
  }
  // Without a declared end there is nothing to compare, and the length is accepted as it came.
  bool length_mismatch() const { return plan_.expected_end && *plan_.expected_end != received_; }

  tl::expected<void, IoError> close_file() {
    return file_ ? file_->close() : tl::expected<void, IoError>{};
  }

  // The partial file already held the whole image when the request was made.
  bool whole_image_held() const { return whole_image_held_; }
  bool head_seen() const { return head_seen_; }
  bool canceled() const { return canceled_; }
  const std::optional<AppError>& fatal() const { return fatal_; }
  const std::optional<IoError>& transfer_error() const { return transfer_error_; }
  std::uint64_t received() const { return received_; }
  std::uint64_t total() const { return plan_.total; }

 private:
  std::string status_failure_text(long status) const {
    return "failed to download " + call_.request.version_name + ": HTTP " + status_text(status);
  }

  // A kill after the last byte reached the partial file but before its rename leaves the whole
  // image there; the server then refuses the range that starts at its end. Its length, sent
  // with the refusal, tells a finished image from a partial file that does not fit the image.
  bool on_range_not_satisfiable(const ResponseHead& head) {
    const std::optional<std::uint64_t> length =
        unsatisfied_range_length(head.content_range.value_or(""));
    if (length != resume_offset_) {
      fatal_ =
          AppError::network(status_failure_text(head.status) + "; remove the .part file and retry");
      return false;
    }
    whole_image_held_ = true;
    plan_.total = resume_offset_;
    call_.last_known_total = resume_offset_;
    emit_download_progress(call_.events, "Resuming Varnok image download", resume_offset_,
                           resume_offset_);
    // False stops the transfer, so the session reports a failure even though the image is
    // complete; run_attempt therefore has to check whole_image_held before it looks at that
    // result.
    return false;
  }

  bool open_partial_file() {
    const bool resuming = resume_offset_ > 0;
    emit_download_progress(call_.events,
                           resuming ? "Resuming Varnok image download" : "Downloading Varnok image",
                           resume_offset_, plan_.total);
    auto file = PartialFile::open(
        call_.partial, resuming ? PartialFile::Mode::Append : PartialFile::Mode::Truncate);
    if (!file) {
      fatal_ = AppError::io(file.error());
      return false;
    }
    file_ = std::move(*file);
    // Starts from the percentage already held: a download resumed at 40 percent next reports at
    // 42, not on its first chunk.
    next_threshold_ = threshold_after(progress_percent(received_, plan_.total));
    return true;
  }

  static std::uint32_t threshold_after(std::uint32_t percent) {
    return std::min(percent + kProgressStep, kThresholdCeiling);
  }

  void report_progress() {
    const std::uint32_t percent = progress_percent(received_, plan_.total);
    if (percent == 100 || percent >= next_threshold_) {
      emit_download_progress(call_.events, "Downloading Varnok image", received_, plan_.total);
      next_threshold_ = threshold_after(percent);
    }
  }

  DownloadCall& call_;
  std::uint64_t resume_offset_;
  std::uint64_t received_;
  ResponsePlan plan_;
  std::optional<PartialFile> file_;
  std::uint32_t next_threshold_ = kProgressStep;
  bool head_seen_ = false;
  bool whole_image_held_ = false;
  bool canceled_ = false;
  std::optional<AppError> fatal_;
  std::optional<IoError> transfer_error_;
};

// What the attempt loop does next.
struct Retry {
  std::string reason;
};
// A range ended as promised but short of the total, so another request follows without counting as
// a failure.
struct Continue {};
struct Complete {
  std::uint64_t received = 0;
};
using AttemptResult = tl::expected<std::variant<Retry, Continue, Complete>, AppError>;

AttemptResult transfer_failure(const IoError& error) {
  if (!is_retryable_transfer_error(error))
    return fail(AppError::io(error));
  return Retry{AppError::io(error).message()};
}

AttemptResult run_attempt(DownloadCall& call, HttpSession& session) {
  // Measured afresh for each attempt, so the offset includes what the previous one wrote. That
  // attempt has closed its file by then.
  const std::uint64_t resume_offset = file_length_or_zero(call.partial);
  AttemptCopy copy(call, resume_offset);
  const HttpRequest http_request{std::string(trim_whitespace(call.request.url)),
                                 call.request.auth ? &*call.request.auth : nullptr, resume_offset};
  const auto sent =
      session.get(http_request, copy, [&cancel = call.cancel] { return cancel.is_requested(); });
  // The file is closed before the next attempt or before the call ends, whatever happened.
  const auto closed = copy.close_file();

  // The order of these checks matters. When a handler method returns false, the session only says
  // that the transfer was stopped; the real reason is in the copy and must be read before the
  // session's own failure.
  if (copy.fatal())
    return fail(*copy.fatal());
  if (copy.whole_image_held())
    return Complete{resume_offset};
  const bool aborted_for_cancel =
      !sent && sent.error().kind == HttpFailureKind::Aborted && call.cancel.is_requested();
  if (copy.canceled() || aborted_for_cancel)
    return fail(AppError::download_canceled());
  if (copy.transfer_error())
    return transfer_failure(*copy.transfer_error());
  if (!sent) {
    const HttpFailure& failure = sent.error();
    // Once a head has arrived, the failure belongs to the body and is judged by the transfer
    // rules; before that, by the send rules.
    if (copy.head_seen())
      return transfer_failure(body_failure_as_io_error(failure));
    if (!is_retryable_send_error(failure))
      return fail(AppError::network(failure.text));
    return Retry{failure.text};
  }
  if (std::optional<IoError> skip = copy.unfinished_skip())
    return transfer_failure(*skip);
  if (copy.length_mismatch())
    return fail(
        AppError::network("download response length does not match the advertised image range"));
  if (!closed)
    return fail(AppError::io(closed.error()));
  // For "bytes 500-749/1000", received is 750 and the next attempt asks from 750. An unknown total
  // is 0, so this test is false and the image counts as complete.
  if (copy.received() < copy.total())
    return Continue{};
  return Complete{copy.received()};
}

Result<std::uint64_t> transfer_until_complete(DownloadCall& call, HttpSession& session) {
  for (;;) {
    if (call.cancel.is_requested())
      return fail(AppError::download_canceled());
    AttemptResult result = run_attempt(call, session);
    if (!result)
      return fail(result.error());
    if (const auto* complete = std::get_if<Complete>(&*result))
      return complete->received;
    const auto* retry = std::get_if<Retry>(&*result);
    if (!retry)
      continue;
    call.consecutive_failures =
        static_cast<std::uint8_t>(std::min(call.consecutive_failures + 1, 255));
    // With a limit of 3, the first two failures in a row send a retry message, marked 1/3 and 2/3,
    // and the third ends the call with the last reason.
    if (call.consecutive_failures >= kFailureLimit) {
      return fail(AppError::network("download interrupted after " + std::to_string(kFailureLimit) +
                                    " consecutive resume failures: " + retry->reason));
    }
    emit_download_progress(call.events,
                           "Download interrupted, retrying (" +
                               std::to_string(call.consecutive_failures) + "/" +
                               std::to_string(kFailureLimit) + ")",
                           file_length_or_zero(call.partial), call.last_known_total);
  }
}

Result<DownloadVersionResult> finish(DownloadCall& call, const std::filesystem::path& final_path,
                                     std::uint64_t received, EventSink& events,
                                     const DownloadServices& services) {
  // A failed sync returns before the rename, so the data keeps its partial name and a later call
  // can find it there.
  if (Status synced = call.durability.finish(); !synced)
    return fail(synced.error());
  std::error_code error;
  std::filesystem::rename(call.partial, final_path, error);
  if (error)
    return fail(io_error_from(error));
  // An empty image is reported as 0 of 1, because a total of 0 stands for an unknown length
  // elsewhere.
  emit_download_progress(events, "Download completed", received, received == 0 ? 1 : received);
  if (Result<ImageSource> usable = services.inspect_image(final_path); !usable)
    return fail(usable.error());
  return DownloadVersionResult{path_text(final_path), false};
}

}  // namespace

void emit_download_progress(EventSink& events, std::string_view message,
                            std::uint64_t bytes_received, std::uint64_t total_bytes) {
  send_event(events, DownloadProgressEvent{std::string(message), bytes_received, total_bytes,
                                           progress_percent(bytes_received, total_bytes)});
}

void cancel_download(CancelFlag& cancel) {
  cancel.request();
}

Result<DownloadVersionResult> download_image(const DownloadVersionRequest& request,
                                             EventSink& events, const CancelFlag& cancel,
                                             const DownloadServices& services,
                                             const DownloadOptions& options) {
  const std::string name(trim_whitespace(request.version_name));
  if (name.empty())
    return fail(AppError::invalid_input("version name is required"));
  const std::string_view url = trim_whitespace(request.url);
  if (!has_http_scheme(url))
    return fail(AppError::invalid_input("version URL must be http or https"));

  const Result<std::filesystem::path> folder = image_cache_folder(services.cache);
  if (!folder)
    return fail(folder.error());
  std::filesystem::path final_path = *folder / cache_file_name(name, url);
  std::error_code error;
  if (std::filesystem::exists(final_path, error)) {
    // An existing file is reused only if it passes inspection; the name alone proves nothing about
    // its content.
    if (services.inspect_image(final_path)) {
      emit_download_progress(events, "Image already downloaded", 1, 1);
      return DownloadVersionResult{path_text(final_path), true};
    }
    // Someone else's file holds the name; it stays as it is.
    const std::uint64_t process_id = services.cache.process_id ? services.cache.process_id() : 0;
    final_path = unique_image_path(final_path, process_id);
  }

  Result<HttpSession> session = HttpSession::create({options.timeout, options.trusted_ca_file});
  if (!session)
    return fail(session.error());
  // Derived from final_path, so it has to follow the choice of a unique name above. Resuming in a
  // later call depends on arriving at the same name again.
  const std::filesystem::path partial = partial_path(final_path);
  BackgroundSync durability(services.sync_file, partial, options.background_sync_bytes);
  DownloadCall call{request, events, cancel, partial, durability};
  // One session serves all attempts. On failure the partial file is neither renamed nor removed
  // here.
  const Result<std::uint64_t> received = transfer_until_complete(call, *session);
  if (!received)
    return fail(received.error());
  return finish(call, final_path, *received, events, services);
}

}  // namespace varnok
