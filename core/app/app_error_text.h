#pragma once

#include <string_view>

#include "core/app/app_error.h"

namespace varnok {

// The error whose message is `message`: the kind its template names, with the payload read back
// from the text. A flash run in another process reports its failure as a message, and this
// process answers with exactly that text while its callers can still branch on the kind (a
// cancel, an operating-system code). A text that fits no template is an Io error showing it as
// it stands.
AppError app_error_from_message(std::string_view message);

}  // namespace varnok
