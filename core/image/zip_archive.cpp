/*
 * Lists the entries of a ZIP archive with minizip and finds where an entry's data starts, without
 * expanding anything. Opening wires minizip to callbacks that read the shared image handle, then
 * has it locate the central directory. Looking up an entry first moves minizip's cursor and then
 * reads the record there; opening one adds the data offset from its local header. The cursor and
 * the file position are shared by all lookups on an archive, so these must not run at the same
 * time.
 */
#include "core/image/zip_archive.h"

#include <minizip/unzip.h>

#include <cstddef>
#include <span>

namespace varnok {
namespace {

constexpr std::uint16_t kEncryptedFlag = 0x1;

std::string reader_error_text(int code) {
  switch (code) {
    case UNZ_ERRNO:
      return "failed to read the archive file";
    case UNZ_PARAMERROR:
      return "invalid parameter";
    case UNZ_BADZIPFILE:
      return "invalid Zip archive: damaged central directory or local header";
    case UNZ_INTERNALERROR:
      return "internal error of the archive reader";
    case UNZ_CRCERROR:
      return "CRC mismatch";
    case UNZ_END_OF_LIST_OF_FILE:
      return "entry index out of range";
    default:
      return "archive reader error " + std::to_string(code);
  }
}

// The archive reader reads through these callbacks, from the image's one open file. Its
// `stream` handle is this record, with the reader's position in the file.
struct ArchiveFile {
  SharedImageHandle file;
  std::uint64_t position = 0;
  // Set by a failed read or size query and never cleared. It lets open() tell a file that cannot
  // be read from one that is no archive.
  bool failed = false;
};

// The opaque pointer becomes the stream that the other callbacks receive; a null here would mean
// that opening failed.
voidpf open_file(voidpf opaque, const void*, int) {
  return opaque;
}

uLong read_file(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* archive = static_cast<ArchiveFile*>(stream);
  const Result<std::size_t> count =
      archive->file->read_at(archive->position, std::span(static_cast<std::byte*>(buffer), size));
  // A failure looks like the end of the file by its count alone, so minizip asks test_error to
  // tell the two apart.
  if (!count) {
    archive->failed = true;
    return 0;
  }
  archive->position += *count;
  return static_cast<uLong>(*count);
}

uLong write_file(voidpf, voidpf, const void*, uLong) {
  return 0;
}

ZPOS64_T tell_file(voidpf, voidpf stream) {
  return static_cast<ArchiveFile*>(stream)->position;
}

long seek_file(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* archive = static_cast<ArchiveFile*>(stream);
  std::uint64_t base = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) {
    base = archive->position;
  } else if (origin == ZLIB_FILEFUNC_SEEK_END) {
    const Result<ImageFileFacts> facts = archive->file->facts();
    if (!facts) {
      archive->failed = true;
      return -1;
    }
    base = facts->size;
  }
  // The reader passes offsets relative to the end as unsigned values that wrap around.
  const auto moved = static_cast<std::int64_t>(offset);
  // With a base of 1000, an offset of 2^64 - 22 becomes -22 and the position 978. A move to before
  // the start is refused and leaves the position as it was. A move past the end is allowed, and
  // reads there give 0 bytes.
  if (moved < 0 && static_cast<std::uint64_t>(-moved) > base)
    return -1;
  archive->position = base + static_cast<std::uint64_t>(moved);
  return 0;
}

// The image handle stays open here; it is let go when the State is destroyed.
int close_file(voidpf, voidpf) {
  return 0;
}

int test_error(voidpf, voidpf stream) {
  return static_cast<ArchiveFile*>(stream)->failed ? 1 : 0;
}

// Leaves the data offset unset, as the central directory record does not give it; open_entry()
// fills it in.
ZipEntryInfo entry_info(const unz_file_info64& info, std::string name) {
  ZipEntryInfo entry;
  entry.name = std::move(name);
  entry.compressed_size = info.compressed_size;
  entry.uncompressed_size = info.uncompressed_size;
  entry.method = static_cast<std::uint32_t>(info.compression_method);
  entry.encrypted = (info.flag & kEncryptedFlag) != 0;
  return entry;
}

}  // namespace

// Lives on the heap because minizip keeps the address of `archive_file`: moving a ZipArchive moves
// only the pointer, and that address stays valid.
struct ZipArchive::State {
  ArchiveFile archive_file;
  unzFile handle = nullptr;
  std::uint64_t entry_count = 0;
  std::uint64_t current = 0;

  // Runs before the members are destroyed, so the callbacks that unzClose makes still find
  // `archive_file` alive. It also closes the handle when open() fails after minizip has opened the
  // archive.
  ~State() {
    if (handle != nullptr)
      unzClose(handle);
  }
};

ZipArchive::ZipArchive(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The destructor and the moves are defined where State is complete, as unique_ptr needs that to
// delete it.
ZipArchive::~ZipArchive() = default;
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;

Result<ZipArchive> ZipArchive::open(SharedImageHandle file) {
  auto state = std::make_unique<State>();
  state->archive_file.file = std::move(file);
  zlib_filefunc64_def functions{};
  functions.zopen64_file = open_file;
  functions.zread_file = read_file;
  functions.zwrite_file = write_file;
  functions.ztell64_file = tell_file;
  functions.zseek64_file = seek_file;
  functions.zclose_file = close_file;
  functions.zerror_file = test_error;
  functions.opaque = &state->archive_file;
  // The reader hands its "path" to open_file only, which opens nothing: the file is open already.
  state->handle = unzOpen2_64("", &functions);
  if (state->handle == nullptr) {
    return fail(AppError::invalid_input(state->archive_file.failed
                                            ? reader_error_text(UNZ_ERRNO)
                                            : "could not find the end of the central directory"));
  }
  unz_global_info64 global{};
  if (const int status = unzGetGlobalInfo64(state->handle, &global); status != UNZ_OK)
    return fail(AppError::invalid_input(reader_error_text(status)));
  state->entry_count = global.number_entry;
  return ZipArchive(std::move(state));
}

std::uint64_t ZipArchive::entry_count() const {
  return state_->entry_count;
}

tl::expected<void, std::string> ZipArchive::go_to(std::uint64_t index) {
  if (index >= state_->entry_count)
    return tl::unexpected(reader_error_text(UNZ_END_OF_LIST_OF_FILE));
  // minizip steps forward only, so an earlier index starts again from the first entry. From entry
  // 5, going to 7 takes two steps; going to 2 takes a restart and two steps. Visiting entries in
  // rising order is therefore cheapest.
  if (index < state_->current || state_->current >= state_->entry_count) {
    if (const int status = unzGoToFirstFile(state_->handle); status != UNZ_OK)
      return tl::unexpected(reader_error_text(status));
    state_->current = 0;
  }
  while (state_->current < index) {
    if (const int status = unzGoToNextFile(state_->handle); status != UNZ_OK)
      return tl::unexpected(reader_error_text(status));
    // Counted only after the step succeeded, as `current` has to match minizip's own cursor.
    ++state_->current;
  }
  return {};
}

tl::expected<ZipEntryInfo, std::string> ZipArchive::entry(std::uint64_t index) {
  if (auto moved = go_to(index); !moved)
    return tl::unexpected(moved.error());
  unz_file_info64 info{};
  // The first call only learns the name's length; the second fills a string of exactly that size,
  // for which minizip writes no terminator.
  int status = unzGetCurrentFileInfo64(state_->handle, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (status != UNZ_OK)
    return tl::unexpected(reader_error_text(status));
  std::string name(info.size_filename, '\0');
  status = unzGetCurrentFileInfo64(state_->handle, &info, name.data(),
                                   static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0);
  if (status != UNZ_OK)
    return tl::unexpected(reader_error_text(status));
  return entry_info(info, std::move(name));
}

tl::expected<ZipEntryInfo, std::string> ZipArchive::open_entry(std::uint64_t index) {
  auto entry_read = entry(index);
  if (!entry_read)
    return entry_read;
  if (entry_read->encrypted)
    return tl::unexpected(std::string("encrypted entries are not supported"));
  int method = 0;
  int level = 0;
  // Raw mode reads the local header but sets up no inflating, since only the position of the data
  // is wanted.
  constexpr int kRaw = 1;
  if (const int status = unzOpenCurrentFile2(state_->handle, &method, &level, kRaw);
      status != UNZ_OK) {
    return tl::unexpected(reader_error_text(status));
  }
  // Must be asked while the entry is open. The local header's name and extra field vary in length,
  // so the offset cannot be had from the header's start alone: a header at 0 with a 10-byte name
  // and no extra field puts the data at 30 + 10 = 40.
  entry_read->data_offset = unzGetCurrentFileZStreamPos64(state_->handle);
  unzCloseCurrentFile(state_->handle);
  return entry_read;
}

}  // namespace varnok
