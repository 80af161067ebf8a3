# The failure texts by which the page tells one kind of failure from another live in one JSON file
# that the page imports as it stands; the core reads the same texts from the header made here, so a
# reworded message changes both sides or neither.
function(varnok_generate_failure_texts json_file header)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${json_file})
  file(READ ${json_file} json)
  string(JSON count LENGTH "${json}")
  math(EXPR last "${count} - 1")
  set(constants "")
  set(entries "")
  foreach(index RANGE ${last})
    string(JSON key MEMBER "${json}" ${index})
    string(JSON text GET "${json}" ${key})
    string(SUBSTRING ${key} 0 1 first)
    string(SUBSTRING ${key} 1 -1 rest)
    string(TOUPPER ${first} first)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    string(APPEND constants "inline constexpr std::string_view k${first}${rest} = \"${text}\";\n")
    string(APPEND entries "    {\"${key}\", k${first}${rest}},\n")
  endforeach()
  file(CONFIGURE OUTPUT ${header} @ONLY CONTENT [=[
// Made by CMake from core/app/failure_texts.json, which the page reads too: edit that file.
#pragma once

#include <array>
#include <string_view>

namespace varnok::failure_text {

@constants@
struct Entry {
  std::string_view key;
  std::string_view text;
};

// Every text of the file under its key, for a test that each one is still what the core says.
inline constexpr std::array<Entry, @count@> kEvery = {{
@entries@}};
}  // namespace varnok::failure_text
]=])
endfunction()
