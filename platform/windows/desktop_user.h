#pragma once

#include <windows.h>
// windows.h first: the shell headers rely on its types.
#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <optional>

namespace varnok::windows {

// Whether this process runs with an elevated token.
bool process_is_elevated();

// Whether this process runs elevated under another account than the one signed in to the
// desktop (an administrator's credentials typed into the elevation prompt of a standard user).
bool elevated_as_another_user();

// A known folder of the user signed in to the desktop. An elevated copy started with another
// account's credentials would otherwise keep its data in that account's profile, where the
// desktop's user (and the web view processes, which run as that user) cannot reach it. Not
// elevated, or when the desktop's user cannot be found, it is this process's own folder.
std::optional<std::filesystem::path> desktop_user_folder(const KNOWNFOLDERID& folder);

}  // namespace varnok::windows
