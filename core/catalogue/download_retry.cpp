/*
 * Decides which download failures deserve another attempt. Both tests look at the failure's kind
 * first and fall back to phrases in its text. The fallback matters for body failures, which
 * body_failure_as_io_error turns into errors of kind Other, leaving only their text to tell them
 * apart.
 */
#include "core/catalogue/download_retry.h"

#include <array>
#include <string>
#include <string_view>

#include "core/app/ascii_text.h"

namespace varnok {
namespace {

// Only the text is lowered, so the phrases themselves must be written in lower case to match.
template <std::size_t N>
bool mentions_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
  const std::string lower = ascii_lower(text);
  for (std::string_view phrase : phrases) {
    if (lower.find(phrase) != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace

bool is_retryable_send_error(const HttpFailure& failure) {
  switch (failure.kind) {
    case HttpFailureKind::Timeout:
    case HttpFailureKind::Connect:
    case HttpFailureKind::Request:
    case HttpFailureKind::Body:
      return true;
    default:
      break;
  }
  constexpr std::array<std::string_view, 4> kPhrases = {"request or response body error",
                                                        "connection reset", "connection aborted",
                                                        "connection refused"};
  return mentions_any(failure.text, kPhrases);
}

bool is_retryable_transfer_error(const IoError& error) {
  switch (error.kind()) {
    case IoKind::ConnectionReset:
    case IoKind::ConnectionAborted:
    case IoKind::BrokenPipe:
    case IoKind::TimedOut:
    case IoKind::Interrupted:
    case IoKind::EndOfData:
      return true;
    default:
      break;
  }
  // "request or response body error" matches and is retried; "error decoding response body", the
  // text of a stalled body, matches none and ends the download.
  constexpr std::array<std::string_view, 4> kPhrases = {
      "request or response body error", "connection reset", "connection aborted", "timed out"};
  return mentions_any(error.text(), kPhrases);
}

IoError body_failure_as_io_error(const HttpFailure& failure) {
  return IoError::custom(IoKind::Other, failure.text);
}

}  // namespace varnok
