#pragma once

#include <lzma.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "image/image_fixtures.h"

// xz and Zstandard files made by the tests with the libraries themselves.
namespace varnok::testing {

// One xz stream at preset 1. A block size above 0 cuts the data into blocks of that size whose
// headers carry their sizes, as `xz -T0` writes them, so they can be decoded apart; 0 writes one
// block, as plain `xz` does.
inline Bytes xz_stream(std::span<const std::byte> data, std::uint64_t block_size = 0) {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_ret status = LZMA_OK;
  if (block_size == 0) {
    status = lzma_easy_encoder(&stream, 1, LZMA_CHECK_CRC64);
  } else {
    lzma_mt options{};
    options.threads = 2;
    options.block_size = block_size;
    options.preset = 1;
    options.check = LZMA_CHECK_CRC64;
    status = lzma_stream_encoder_mt(&stream, &options);
  }
  if (status != LZMA_OK)
    throw std::runtime_error("xz encoder");
  Bytes out(lzma_stream_buffer_bound(data.size()) + (data.size() / 4096 + 1) * 64);
  stream.next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  stream.avail_in = data.size();
  stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  stream.avail_out = out.size();
  status = lzma_code(&stream, LZMA_FINISH);
  while (status == LZMA_OK)
    status = lzma_code(&stream, LZMA_FINISH);
  out.resize(stream.total_out);
  lzma_end(&stream);
  if (status != LZMA_STREAM_END)
    throw std::runtime_error("xz encoding");
  return out;
}

// One Zstandard frame at level 3, with its content checksum unless told otherwise.
inline Bytes zstd_frame(std::span<const std::byte> data, bool checksum = true) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  Bytes out(ZSTD_compressBound(data.size()));
  const std::size_t size =
      ZSTD_compress2(context, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(size))
    throw std::runtime_error("zstd encoding");
  out.resize(size);
  return out;
}

// A skippable frame: Zstandard decoders pass over it, and tools put metadata in one.
inline Bytes zstd_skippable_frame(std::size_t length) {
  Bytes frame = {std::byte{0x50}, std::byte{0x2A}, std::byte{0x4D}, std::byte{0x18}};
  for (int shift = 0; shift < 32; shift += 8)
    frame.push_back(static_cast<std::byte>((length >> shift) & 0xFF));
  frame.resize(frame.size() + length, std::byte{0x5A});
  return frame;
}

}  // namespace varnok::testing
