/*
 * Joins the system folder and a bare program name into a full path, as text only: whether the file
 * exists is not checked here.
 */
#include "core/storage/windows_system_program.h"

#include "core/app/ascii_text.h"

namespace varnok {

Result<std::string> windows_system_program_path(std::string_view system_folder,
                                                std::string_view program) {
  // A separator, a drive colon or a dot name could point outside the system folder.
  const bool bare = !program.empty() && program != "." && program != ".." &&
                    program.find_first_of("\\/:") == std::string_view::npos;
  if (!bare || system_folder.empty())
    return fail(AppError::invalid_input("cannot start `" + std::string(program) +
                                        "` from the system folder"));
  // Trailing backslashes go, so that the joins below add exactly one; a lone "\" is kept.
  while (system_folder.size() > 1 && system_folder.back() == '\\')
    system_folder.remove_suffix(1);
  const std::string folder(system_folder);
  const std::string name = ascii_lower(program);
  if (name == "powershell" || name == "powershell.exe")
    return folder + "\\WindowsPowerShell\\v1.0\\powershell.exe";
  // A dot anywhere in the name counts as an extension.
  const bool has_extension = program.find('.') != std::string_view::npos;
  return folder + "\\" + std::string(program) + (has_extension ? "" : ".exe");
}

}  // namespace varnok
