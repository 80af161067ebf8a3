/*
 * Reads an error message back into the AppError that would print it. app_error_from_message tries
 * the fixed messages first, then a cancel with a note, then the prefixes that carry one payload,
 * and last the command failure with its two parts. Whatever none of them accepts becomes an Io
 * error holding the whole text.
 */
#include "core/app/app_error_text.h"

#include <array>
#include <charconv>
#include <functional>
#include <optional>
#include <string>

#include "core/app/failure_texts.h"

namespace varnok {
namespace {

using FromPayload = std::function<AppError(std::string)>;

struct Template {
  std::string_view prefix;
  FromPayload make;
};

// An operating-system error keeps its code, which callers test (740 on Windows).
IoError io_error_from_text(std::string text) {
  constexpr std::string_view kCodeStart = " (os error ";
  // Searched from the end, so an earlier marker stays part of the description. "Access failed (os
  // error 740)" has it at 13, the digits run from 24 to 27, and the result is code 740 with the
  // text "Access failed".
  const std::size_t start = text.rfind(kCodeStart);
  if (start != std::string::npos && text.ends_with(')')) {
    const char* first = text.data() + start + kCodeStart.size();
    const char* last = text.data() + text.size() - 1;
    int code = 0;
    const auto [end, error] = std::from_chars(first, last, code);
    // The number must fill the parentheses: "5x", nothing at all or a value too large for int
    // leaves the text whole and without a code.
    if (error == std::errc() && end == last)
      return IoError::from_os(code, IoKind::Other, text.substr(0, start));
  }
  if (text == IoError::end_of_data().text())
    return IoError::end_of_data();
  return IoError::custom(IoKind::Other, std::move(text));
}

std::optional<AppError> command_failed_from_text(std::string_view payload) {
  if (!payload.starts_with('`'))
    return std::nullopt;
  // The first separator splits, so the detail may contain more of them. "`dd`: no space" finds it
  // at 3, giving the label "dd" and, from 6 on, the detail "no space".
  const std::size_t end = payload.find("`: ", 1);
  if (end == std::string_view::npos)
    return std::nullopt;
  return AppError::command_failed(std::string(payload.substr(1, end - 1)),
                                  std::string(payload.substr(end + 3)));
}

const std::array<Template, 7>& templates() {
  static const std::array<Template, 7> kTemplates = {{
      {"Invalid input: ", AppError::invalid_input},
      {failure_text::kImageNotFound,
       [](std::string path) { return AppError::image_not_found(std::move(path)); }},
      {"Image file is empty: ",
       [](std::string path) { return AppError::image_empty(std::move(path)); }},
      {"Could not parse system output: ", AppError::output_parse},
      {"Network error: ", AppError::network},
      {failure_text::kVerificationFailed, AppError::verification},
      {"I/O error: ",
       [](std::string text) { return AppError::io(io_error_from_text(std::move(text))); }},
  }};
  return kTemplates;
}

}  // namespace

AppError app_error_from_message(std::string_view message) {
  for (const AppError& fixed : {AppError::flash_canceled(), AppError::download_canceled(),
                                AppError::unsupported_platform()}) {
    if (message == fixed.message())
      return fixed;
  }
  const std::string_view canceled = failure_text::kFlashCanceled;
  // The space is the one message_without_note() puts before the note, and it is dropped again
  // here.
  if (message.starts_with(canceled) && message.substr(canceled.size()).starts_with(' '))
    return AppError::flash_canceled(std::string(message.substr(canceled.size() + 1)));
  for (const Template& known : templates()) {
    if (message.starts_with(known.prefix))
      return known.make(std::string(message.substr(known.prefix.size())));
  }
  constexpr std::string_view kCommandFailed = "Failed to run ";
  if (message.starts_with(kCommandFailed)) {
    // Without a label in backticks this gives nothing, and the message falls through to the Io
    // error below.
    if (std::optional<AppError> error =
            command_failed_from_text(message.substr(kCommandFailed.size())))
      return *error;
  }
  return AppError::io(IoError::custom(IoKind::Other, std::string(message)));
}

}  // namespace varnok
