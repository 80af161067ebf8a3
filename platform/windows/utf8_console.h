#pragma once

#include <windows.h>

#include <array>
#include <memory>
#include <ostream>
#include <streambuf>

namespace varnok {

// Hands UTF-8 text to a console as UTF-16 (WriteConsoleW), which the console shows as written
// whatever its code page; a character cut at the end of one write waits for its rest. Invalid
// sequences show as U+FFFD.
class ConsoleTextBuffer final : public std::streambuf {
 public:
  explicit ConsoleTextBuffer(HANDLE console);

 protected:
  int_type overflow(int_type next) override;
  int sync() override;

 private:
  bool drain();

  HANDLE console_;
  std::array<char, 4096> bytes_{};
};

// One standard stream as a stream of UTF-8 text: through a ConsoleTextBuffer when the handle is
// a console, otherwise `fallback` (the C++ stream of the same handle), which passes the bytes on
// unchanged.
class Utf8Console {
 public:
  Utf8Console(DWORD standard_handle, std::ostream& fallback);
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

  std::ostream& stream() { return console_stream_ ? *console_stream_ : fallback_; }

 private:
  std::ostream& fallback_;
  std::unique_ptr<ConsoleTextBuffer> buffer_;
  std::unique_ptr<std::ostream> console_stream_;
};

// The length of the longest start of `text` that ends on a whole UTF-8 character: a lead byte
// near the end whose continuation bytes have not all come yet is left out.
std::size_t whole_utf8_prefix(std::string_view text);

}  // namespace varnok
