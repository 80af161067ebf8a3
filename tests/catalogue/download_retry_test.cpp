/*
 * Pins which failed downloads are worth another attempt. One table holds both sorts of failure,
 * and the loop passes each to the classifier for its type. The kind usually settles the matter;
 * the text is what tells the cases of kind Other apart.
 */
#include "core/catalogue/download_retry.h"

#include <gtest/gtest.h>

#include <system_error>
#include <variant>

namespace varnok {
namespace {

// Goes in through the errno value, so the mapping from system code to kind is tested along with
// the rule.
IoError os_error(std::errc code) {
  return IoError::from_errno(static_cast<int>(code));
}

// Send failures (no response) and transfer failures (body, partial file, skipped prefix) are
// judged by different rules; the same text can be worth a retry in one and not in the other.
TEST(DownloadRetryTest, ClassifiesWhichFailuresAreWorthAnotherAttempt) {
  using Kind = HttpFailureKind;
  struct Case {
    // The type held picks the rule: HttpFailure for sending, IoError for the transfer.
    std::variant<HttpFailure, IoError> failure;
    bool retryable;
  };
  // A text of "x" shows that the kind alone decided. Phrases match in any letter case and inside
  // longer text, as in "CONNECTION RESET by peer". The two rules differ under kind Other: a
  // refused connection is retried only when sending, and a timed-out operation only during the
  // transfer. A full disk or a denied permission is not retried.
  const Case cases[] = {
      {HttpFailure{Kind::Timeout, "x"}, true},
      {HttpFailure{Kind::Connect, "x"}, true},
      {HttpFailure{Kind::Request, "x"}, true},
      {HttpFailure{Kind::Body, "x"}, true},
      {HttpFailure{Kind::Build, "invalid request address"}, false},
      {HttpFailure{Kind::Redirect, "too many redirects"}, false},
      {HttpFailure{Kind::BodyStalled, "error decoding response body"}, false},
      {HttpFailure{Kind::Aborted, "transfer stopped"}, false},
      {HttpFailure{Kind::Other, "out of memory"}, false},
      {HttpFailure{Kind::Other, "Request or Response Body Error"}, true},
      {HttpFailure{Kind::Other, "CONNECTION RESET by peer"}, true},
      {HttpFailure{Kind::Other, "connection aborted"}, true},
      {HttpFailure{Kind::Other, "Connection refused"}, true},
      {HttpFailure{Kind::Other, "operation timed out"}, false},

      {IoError::custom(IoKind::ConnectionReset, "x"), true},
      {IoError::custom(IoKind::ConnectionAborted, "x"), true},
      {IoError::custom(IoKind::BrokenPipe, "x"), true},
      {IoError::custom(IoKind::TimedOut, "x"), true},
      {IoError::custom(IoKind::Interrupted, "x"), true},
      {IoError::end_of_data(), true},
      {IoError::custom(IoKind::WriteZero, "x"), false},
      {IoError::custom(IoKind::InvalidData, "x"), false},
      {IoError::custom(IoKind::Unsupported, "x"), false},
      {IoError::custom(IoKind::Other, "Request or response body error"), true},
      {IoError::custom(IoKind::Other, "Connection Reset"), true},
      {IoError::custom(IoKind::Other, "connection aborted"), true},
      {IoError::custom(IoKind::Other, "operation TIMED OUT"), true},
      {IoError::custom(IoKind::Other, "connection refused"), false},
      {IoError::custom(IoKind::Other, "error decoding response body"), false},
      {os_error(std::errc::connection_reset), true},
      {os_error(std::errc::broken_pipe), true},
      {os_error(std::errc::no_space_on_device), false},
      {os_error(std::errc::permission_denied), false},
  };
  for (const Case& c : cases) {
    // get_if gives null for the other type, so the std::get in the else branch cannot throw.
    if (const auto* send = std::get_if<HttpFailure>(&c.failure)) {
      EXPECT_EQ(is_retryable_send_error(*send), c.retryable)
          << "send failure " << static_cast<int>(send->kind) << ": " << send->text;
    } else {
      const IoError& transfer = std::get<IoError>(c.failure);
      // The kind is printed as its number, next to the text, to identify the failing row.
      EXPECT_EQ(is_retryable_transfer_error(transfer), c.retryable)
          << "transfer failure " << static_cast<int>(transfer.kind()) << ": " << transfer.text();
    }
  }
}

}  // namespace
}  // namespace varnok
