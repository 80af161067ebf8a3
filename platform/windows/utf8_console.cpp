#include "platform/windows/utf8_console.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace varnok {
namespace {

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// The bytes a character that starts with `lead` takes; 1 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7)
    return 4;
  if (lead >= 0xE0)
    return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0)
    return 2;
  return 1;
}

// UTF-8 to UTF-16; invalid sequences become U+FFFD, as MultiByteToWideChar does without flags.
std::wstring to_utf16(std::string_view text) {
  if (text.empty())
    return {};
  const int size = static_cast<int>(text.size());
  std::wstring wide(text.size(), L'\0');
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), size);
  wide.resize(static_cast<std::size_t>(std::max(length, 0)));
  return wide;
}

bool write_console(HANDLE console, std::wstring_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 8192));
    if (!WriteConsoleW(console, text.data(), chunk, &written, nullptr) || written == 0)
      return false;
    text.remove_prefix(written);
  }
  return true;
}

}  // namespace

std::size_t whole_utf8_prefix(std::string_view text) {
  // A character has at most three bytes after its lead.
  const std::size_t first = text.size() > 3 ? text.size() - 3 : 0;
  for (std::size_t at = text.size(); at > first; --at) {
    const auto byte = static_cast<unsigned char>(text[at - 1]);
    if ((byte & 0xC0) == 0x80)
      continue;  // a continuation byte: its lead is further back
    return at - 1 + sequence_length(byte) > text.size() ? at - 1 : text.size();
  }
  return text.size();
}

ConsoleTextBuffer::ConsoleTextBuffer(HANDLE console) : console_(console) {
  setp(bytes_.data(), bytes_.data() + bytes_.size());
}

ConsoleTextBuffer::int_type ConsoleTextBuffer::overflow(int_type next) {
  if (!drain())
    return traits_type::eof();
  if (traits_type::eq_int_type(next, traits_type::eof()))
    return traits_type::not_eof(next);
  *pptr() = traits_type::to_char_type(next);
  pbump(1);
  return next;
}

int ConsoleTextBuffer::sync() {
  return drain() ? 0 : -1;
}

bool ConsoleTextBuffer::drain() {
  const std::string_view held(pbase(), static_cast<std::size_t>(pptr() - pbase()));
  const std::size_t whole = whole_utf8_prefix(held);
  const bool written = write_console(console_, to_utf16(held.substr(0, whole)));
  // What is left is the start of one character: at most three bytes, moved to the front.
  const std::size_t left = held.size() - whole;
  std::copy(held.begin() + static_cast<std::ptrdiff_t>(whole), held.end(), bytes_.begin());
  setp(bytes_.data(), bytes_.data() + bytes_.size());
  pbump(static_cast<int>(left));
  return written;
}

Utf8Console::Utf8Console(DWORD standard_handle, std::ostream& fallback) : fallback_(fallback) {
  const HANDLE handle = GetStdHandle(standard_handle);
  if (!is_console(handle))
    return;
  // The progress line redraws itself with terminal sequences, which a console reads only when
  // asked to; one that cannot (before Windows 10) shows them as text, as it did before.
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode))
    SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  buffer_ = std::make_unique<ConsoleTextBuffer>(handle);
  console_stream_ = std::make_unique<std::ostream>(buffer_.get());
  // Every write reaches the console at once, as the C++ streams of a terminal do.
  *console_stream_ << std::unitbuf;
}

}  // namespace varnok
