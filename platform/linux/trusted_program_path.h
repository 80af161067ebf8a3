#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/app/app_error.h"

namespace varnok {

// The only folders programs are looked up in. This process may run as root, so neither the
// PATH it inherited nor the current folder may decide which binary starts: a "." or a folder a
// user can write to would let a planted program run with those rights.
inline constexpr std::string_view kTrustedSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The absolute path of an executable: a bare name is searched in the given folders only, a name
// with a '/' is taken as it stands only when absolute. Anything else is ENOENT naming the name.
Result<std::string> trusted_program_path(std::string_view program,
                                         std::string_view search_path = kTrustedSearchPath);

// The environment as given ("NAME=value" entries), with PATH replaced by the trusted folders,
// so that a program which starts others by name ("env mcopy") finds them there too.
std::vector<std::string> with_trusted_search_path(const char* const* environment);

}  // namespace varnok
