/*
 * Covers how an image's format is recognised, how an archive's image entry is chosen and which
 * errors unusable files give. detect_image_format is tested on names alone, while inspect_image
 * works on files written by the fixtures, some of which are then patched byte by byte to state
 * false things. Where the choice of an entry matters, the source from inspect_image is read back
 * through a reader and compared with the bytes that went in.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/image/image_reader.h"
#include "image/image_fixtures.h"
#include "support/non_unicode_path.h"

namespace varnok {
namespace {

using testing::Bytes;
using testing::TempDir;
using testing::ZipFixtureEntry;
using testing::ZipFixtureMethod;

constexpr const char* kUnsupported =
    "Invalid input: unsupported image format. Use .img, .img.gz, .img.zip, .img.xz, or .img.zst";

// Reads the whole image through a fresh reader.
Bytes read_all(const ImageSource& source) {
  auto reader = open_image_reader(source);
  EXPECT_TRUE(reader) << reader.error().message();
  Bytes all;
  std::vector<std::byte> buffer(4096);
  for (;;) {
    // A read may fill less than the buffer, so only the counted bytes are appended.
    auto count = (*reader)->read(buffer);
    EXPECT_TRUE(count) << count.error().message();
    // Zero marks the end of the image. A failed read ends the loop too, after the check above has
    // recorded it, and returns what was gathered so far.
    if (!count || *count == 0)
      return all;
    all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*count));
  }
}

TEST(ImageFormatTest, NameDecidesEveryFormButZipWithoutReading) {
  struct Case {
    std::filesystem::path path;
    int form;  // index into ImageFormat, or -1 for the unsupported-format failure
  };
  // None of these paths needs to exist. Endings match in any letter case here, unlike in
  // parse_image_file_name, which refuses `.IMG`. No case expects a ZIP, because its format value
  // describes a chosen entry and so takes reading the archive.
  const Case cases[] = {
      {"/nowhere/disk.img", 0},
      {"/nowhere/Disk.IMG", 0},
      {"/nowhere/Disk.IMG.GZ", 1},
      {"/nowhere/a.b.img.gz", 1},
      {"/nowhere/disk.img.xz", 3},
      {"/nowhere/Disk.IMG.XZ", 3},
      {"/nowhere/disk.img.zst", 4},
      {"/nowhere/DISK.Img.Zst", 4},
      {"/nowhere/disk.xz", -1},
      {"/nowhere/disk.img.zstd", -1},
      {"/nowhere/disk.img.bz2", -1},
      {"/nowhere/disk.iso", -1},
      {"/nowhere/disk", -1},
      {"/nowhere/dir/", -1},
      {testing::non_unicode_path("/nowhere", "", ".img"), -1},
      {"/nowhere/disk.gz", -1},
      {"/nowhere/img", -1},
      {"/nowhere/\xc3\xa9.img", 0},
  };
  for (const Case& c : cases) {
    const Result<ImageFormat> format = detect_image_format(c.path);
    if (c.form < 0) {
      ASSERT_FALSE(format) << c.path;
      EXPECT_EQ(format.error().message(), kUnsupported) << c.path;
    } else {
      ASSERT_TRUE(format) << c.path << ": " << format.error().message();
      // index() is unsigned and form is signed because of its -1, hence the cast.
      EXPECT_EQ(static_cast<int>(format->index()), c.form) << c.path;
    }
  }
}

TEST(ImageFormatTest, InspectionChecksExistenceAndLengthBeforeTheName) {
  TempDir dir;
  testing::write_file(dir / "notes.txt", {});
  testing::write_file(dir / "notes.doc", testing::text_bytes("x"));
  std::filesystem::create_directory(dir / "folder.img");
  const std::string missing = (dir / "missing.img").string();
  // `notes.txt` proves the order: it is empty and has an unsupported ending, and the empty-file
  // error must win. `notes.doc` has one byte and so gets as far as the name check. A directory
  // counts as an empty file even when its name ends in `.img`.
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {dir / "missing.img", "Image file not found: " + missing},
      {dir / "notes.txt", "Image file is empty: " + (dir / "notes.txt").string()},
      {dir / "folder.img", "Image file is empty: " + (dir / "folder.img").string()},
      {dir / "notes.doc", kUnsupported},
  };
  for (const auto& [path, message] : cases) {
    const Result<ImageSource> source = inspect_image(path);
    ASSERT_FALSE(source) << path;
    EXPECT_EQ(source.error().message(), message);
  }
}

TEST(ImageFormatTest, SizeIsFileLengthOrEntrySize) {
  TempDir dir;
  const Bytes image = testing::pattern_bytes(5000);
  const Bytes gzip = testing::gzip_member(image);
  testing::write_file(dir / "a.img", image);
  testing::write_file(dir / "a.img.gz", gzip);
  testing::write_zip(dir / "Disk.Img.Zip", {{"disk.img", image}});

  const auto raw = inspect_image(dir / "a.img");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size, image.size());
  EXPECT_EQ(raw->path, dir / "a.img");
  const auto gz = inspect_image(dir / "a.img.gz");
  ASSERT_TRUE(gz);
  // For gzip the size is the compressed file's length, while for a ZIP below it is the entry's
  // expanded size, 5000. Code that uses size must know which of the two it has.
  EXPECT_EQ(gz->size, gzip.size());
  EXPECT_TRUE(std::holds_alternative<GzipFormat>(gz->format));
  const auto zip = inspect_image(dir / "Disk.Img.Zip");
  ASSERT_TRUE(zip) << zip.error().message();
  EXPECT_EQ(zip->size, image.size());
  // std::get throws if the format holds another alternative, which fails the test here.
  const auto& entry = std::get<ZipEntryChoice>(zip->format);
  EXPECT_EQ(entry.method, ZipMethod::Deflated);
  EXPECT_EQ(entry.uncompressed_size, image.size());
  EXPECT_LT(entry.compressed_size, image.size());
}

// Asks for a seed each time, so that entries of equal length can be given different contents; the
// test below recognises the chosen entry by its bytes alone.
Bytes sized(std::size_t size, std::uint32_t seed) {
  return testing::pattern_bytes(size, seed);
}

TEST(ImageFormatTest, ChoosesTheImageEntry) {
  struct Case {
    const char* label;
    std::vector<ZipFixtureEntry> entries;
    std::size_t chosen;  // index into entries
  };
  // Among `.img` entries the largest wins, then the greater lower-cased name, then the later
  // position. With `b.img` and `A.img` at 100 bytes each, "b.img" is greater than "a.img", so
  // index 0 is chosen. A `.img` entry beats a larger file of another kind, as 100 bytes against
  // 900 show, and any name will do when only one file remains after directories are skipped.
  const std::vector<Case> cases = {
      {"single file of any name", {{"readme.txt", sized(10, 1)}}, 0},
      {"largest image", {{"a.img", sized(100, 1)}, {"b.img", sized(200, 2)}}, 1},
      {"largest image first", {{"b.img", sized(200, 2)}, {"a.img", sized(100, 1)}}, 0},
      {"greater lower-cased name", {{"b.img", sized(100, 2)}, {"A.img", sized(100, 1)}}, 0},
      {"later of equal names",
       {{"x/", {}}, {"x/one.img", sized(50, 1)}, {"x/ONE.IMG", sized(50, 2)}},
       2},
      {"image among other files",
       {{"readme.txt", sized(900, 1)}, {"os.IMG", sized(100, 2), ZipFixtureMethod::Stored}},
       1},
      {"directories skipped", {{"d/", {}}, {"d\\", {}}, {"d/data.bin", sized(10, 3)}}, 2},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const auto path = dir / "case.img.zip";
    testing::write_zip(path, c.entries);
    const auto source = inspect_image(path);
    ASSERT_TRUE(source) << c.label << ": " << source.error().message();
    // Comparing the content also proves that the reader opens the entry that inspection chose, not
    // merely the first one.
    EXPECT_EQ(read_all(*source), c.entries[c.chosen].data) << c.label;
  }
}

TEST(ImageFormatTest, RefusesArchivesWithoutOneUsableImage) {
  TempDir dir;
  const auto path = dir / "case.img.zip";
  const std::string shown = path.string();
  const Bytes data = testing::pattern_bytes(300);
  struct Case {
    const char* label;
    std::vector<ZipFixtureEntry> entries;
    std::string message;
  };
  // Not const, because the loop below adds one case per compression method. The "stated size 0"
  // entry holds real deflate data, so the error must come from the size the archive states. In the
  // encrypted case only the header flag is set.
  std::vector<Case> cases = {
      {"two other files",
       {{"a.txt", data}, {"b.txt", data}},
       "Invalid input: zip file must contain exactly one .img entry"},
      {"only directories",
       {{"a/", {}}, {"b/", {}}},
       "Invalid input: zip file must contain exactly one .img entry"},
      {"stated size 0",
       {{"disk.img", testing::raw_deflate(data), ZipFixtureMethod::Deflated, 8, 0}},
       "Image file is empty: " + shown},
      {"encrypted entry",
       {{"disk.img", data, ZipFixtureMethod::Stored, std::nullopt, std::nullopt, true}},
       "Invalid input: failed to open zip entry 0 in `" + shown +
           "`: encrypted entries are not supported"},
      {"no stored bytes",
       {{"disk.img", {}, ZipFixtureMethod::Stored}},
       "Image file is empty: " + shown},
  };
  // The archive reader opens bzip2 (12) entries but refuses LZMA, zstd, xz, PPMd and the rest
  // at open, so both kinds must be told apart from a damaged archive.
  for (const int method : {1, 9, 12, 14, 93, 95, 98}) {
    // The fixture stores the data plainly and then patches the method number into the headers, so
    // no real compressor is needed. Method 12 must give `Unsupported(12)` in the message.
    cases.push_back({"method",
                     {{"disk.img", data, ZipFixtureMethod::Stored, method}},
                     "Invalid input: unsupported zip compression method `Unsupported(" +
                         std::to_string(method) + ")`. Use stored or deflated."});
  }
  for (const Case& c : cases) {
    testing::write_zip(path, c.entries);
    const auto source = inspect_image(path);
    ASSERT_FALSE(source) << c.label;
    EXPECT_EQ(source.error().message(), c.message) << c.label;
  }
}

TEST(ImageFormatTest, RefusesAnEntryWhoseDataLiesBeyondTheFile) {
  TempDir dir;
  const auto path = dir / "far.img.zip";
  testing::write_zip(path, {{"a.img", testing::pattern_bytes(100), ZipFixtureMethod::Stored}});
  // The local header's extra-field length moves the entry's data past the end of the archive.
  std::fstream archive(path, std::ios::in | std::ios::out | std::ios::binary);
  // The first local header starts at byte 0 and keeps its extra-field length at offset 28. With
  // 65535 there, the data would begin at 30 + 5 (for the name "a.img") + 65535 = 65570, far past
  // the end of this small archive. The central directory is left as it was, so the entry is still
  // listed.
  archive.seekp(28);
  const char extra_length[2] = {'\xff', '\xff'};
  archive.write(extra_length, 2);
  // Closing flushes the patch to disk; inspection opens the file separately and might otherwise
  // see the old bytes.
  archive.close();

  const auto source = inspect_image(path);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().message(), "Invalid input: failed to open zip entry 0 in `" +
                                          path.string() +
                                          "`: the entry's data runs past the end of the file");
}

TEST(ImageFormatTest, DamagedArchivesAreInvalidInput) {
  TempDir dir;
  const auto path = dir / "bad.img.zip";
  testing::write_file(path, testing::pattern_bytes(4000));
  auto source = inspect_image(path);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().kind(), ErrorKind::InvalidInput);
  // Only the start of the message is pinned, up to the path; the detail after it is left open.
  EXPECT_TRUE(source.error().message().starts_with("Invalid input: invalid zip file `" +
                                                   path.string() + "`: "))
      << source.error().message();

  // A central directory that names more entries than it holds.
  testing::write_zip(path, {{"a.img", testing::pattern_bytes(100)}});
  std::fstream archive(path, std::ios::in | std::ios::out | std::ios::binary);
  archive.seekg(0, std::ios::end);
  const auto length = static_cast<std::streamoff>(archive.tellg());
  const char count[2] = {3, 0};
  // Without an archive comment, the end record is the last 22 bytes of the file. Offsets 8 and 10
  // in it hold the entry count for this disk and the total. Both are set to 3, so they agree with
  // each other but not with the one entry present.
  for (std::streamoff field : {length - 22 + 8, length - 22 + 10}) {
    archive.seekp(field);
    archive.write(count, 2);
  }
  archive.close();
  source = inspect_image(path);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().kind(), ErrorKind::InvalidInput);
  // This check is looser than the one above: any message that mentions "zip" will do, as long as
  // the kind is InvalidInput.
  EXPECT_TRUE(source.error().message().find("zip") != std::string::npos)
      << source.error().message();
}

}  // namespace
}  // namespace varnok
