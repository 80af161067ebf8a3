#include "core/app/utf8.h"
#include "core/app/writer_protocol.h"
#include "fuzz_support.h"

// One request line as the card writer reads it from whoever started it, as root. Whatever the
// bytes, the writer gets a request or a reason, and every answer it could write about either is
// one line of valid JSON that its caller reads back as that answer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line = varnok::fuzz::as_text(data, size);
  const auto request = varnok::parse_writer_request(line);
  const std::string answer = request ? varnok::writer_result_line(request->args)
                                     : varnok::writer_error_line(request.error());
  varnok::fuzz::require(answer.find('\n') == std::string::npos, "an answer is one line");
  varnok::fuzz::require(varnok::to_valid_utf8(answer) == answer, "an answer is UTF-8 text");
  const varnok::WriterLine read = varnok::parse_writer_line(answer);
  varnok::fuzz::require(std::holds_alternative<varnok::WriterAnswer>(read),
                        "the caller reads the answer back");
  if (request) {
    const auto again =
        varnok::parse_writer_request(varnok::writer_request_line(request->command, request->args));
    varnok::fuzz::require(
        again && again->command == request->command && again->args == request->args,
        "an accepted request reads back the same from its own line");
  }
  return 0;
}
