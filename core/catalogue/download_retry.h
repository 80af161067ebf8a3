#pragma once

#include "core/app/io_error.h"
#include "core/catalogue/http_client.h"

namespace varnok {

// Whether a request that produced no response is worth another attempt: time-outs, failed
// connections and broken exchanges are; an address that cannot be requested or a redirect that
// cannot be followed is not.
bool is_retryable_send_error(const HttpFailure& failure);

// Whether a failure while reading the body, writing the partial file, or skipping the held
// prefix is worth another attempt: broken connections and interruptions are; a full disk or a
// stalled body is not.
bool is_retryable_transfer_error(const IoError& error);

// A body failure of the HTTP client as the I/O error the download reports.
IoError body_failure_as_io_error(const HttpFailure& failure);

}  // namespace varnok
