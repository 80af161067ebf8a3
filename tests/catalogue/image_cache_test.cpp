/*
 * Exercises the naming of cached images and the search for them, using real files in scratch
 * directories. The naming tests call their functions directly; the fixture's tests lay out a
 * Downloads and a program folder, then pass a CacheEnvironment whose callbacks point there, mostly
 * along with a function that judges image files. Names join the two halves: a requested version is
 * found only if its file carries the name derived from the version and URL. The fixture creates
 * neither folder itself, because a missing folder is one of the states under test.
 */
#include "core/catalogue/image_cache.h"

#include <gtest/gtest.h>

#include "core/catalogue/cache_naming.h"
#include "core/image/image_reader.h"
#include "fake_image_module.h"

namespace varnok {
namespace {

using testing::write_file;

TEST(CacheNamingTest, NamesTheCacheFileAfterTheAddress) {
  struct Case {
    const char* version;
    const char* url;
    const char* name;
  };
  // The name is the last path segment, without query, fragment or trailing slash, provided it ends
  // in a known image suffix in any letter case; otherwise it is built from the version, as for
  // c.img.bz2. Each disallowed character becomes one underscore and those at the ends are trimmed,
  // so été.img turns into _t_.img and then t_.img. Percent escapes are not decoded: only the % is
  // replaced.
  const Case cases[] = {
      {"1.4.0", "https://h/download/varnok-1.4.0-0123456789abcdef.img.gz",
       "varnok-1.4.0-0123456789abcdef.img.gz"},
      {"1.4.0", "https://h/download/varnok-1.4.0-0123456789abcdef.img.gz?x=1",
       "varnok-1.4.0-0123456789abcdef.img.gz"},
      {"1.4.0", "https://h/download/varnok-1.4.0-0123456789abcdef.img.gz#a",
       "varnok-1.4.0-0123456789abcdef.img.gz"},
      {"1.4.0", "https://h/download/varnok-1.4.0-0123456789abcdef.img.gz/",
       "varnok-1.4.0-0123456789abcdef.img.gz"},
      {"1.4", "https://h/a/B.IMG.ZIP", "B.IMG.ZIP"},
      {"1.3.0", "https://h/download/varnok-1.3.0-0123456789abcdef.img.xz",
       "varnok-1.3.0-0123456789abcdef.img.xz"},
      {"1.3.0", "https://h/download/varnok-1.3.0-0123456789abcdef.img.zst?token=1",
       "varnok-1.3.0-0123456789abcdef.img.zst"},
      {"1.3", "https://h/a/C.Img.Zst", "C.Img.Zst"},
      {"1.3", "https://h/a/c.img.bz2", "varnok-1.3.img"},
      {"1.4", "https://h/latest", "varnok-1.4.img"},
      {"1.4 beta/2", "https://h/latest", "varnok-1.4_beta_2.img"},
      {"1.4", "https://h/my image (1).img", "my_image__1_.img"},
      {"1.4", "https://h/%C3%A9t%C3%A9.img", "C3_A9t_C3_A9.img"},
      {"1.4", "https://h/été.img", "t_.img"},
      {"1.4", "https://h/()", "varnok-1.4.img"},
      {"été", "https://h/", "varnok-t.img"},
      {"(((", "https://h/x", "varnok-varnok-image.img"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cache_file_name(c.version, c.url), c.name) << c.url;
  }
  // Only the outer underscores are trimmed. A component left empty by that becomes varnok-image,
  // which is why version "(((" above yields varnok-varnok-image.img.
  EXPECT_EQ(sanitize_file_component("__a b__"), "a_b");
  EXPECT_EQ(sanitize_file_component("_"), "varnok-image");
}

TEST(CacheNamingTest, PartialFileAppendsPart) {
  EXPECT_EQ(partial_path("/c/varnok-1.4.0-0123456789abcdef.img.gz"),
            "/c/varnok-1.4.0-0123456789abcdef.img.gz.part");
  EXPECT_EQ(partial_path("/c/x.img"), "/c/x.img.part");
  // A name without an extension gets .download before .part.
  EXPECT_EQ(partial_path("/c/image"), "/c/image.download.part");
}

TEST(CacheNamingTest, UniquePathCountsUpKeepingTheSuffixAsWritten) {
  testing::ScratchDir scratch;
  const std::filesystem::path dir = scratch.path();
  write_file(dir / "VARNOK-X.IMG.GZ", "");
  // The number goes before the whole .IMG.GZ, not just before .GZ, and counting starts at 2.
  EXPECT_EQ(unique_image_path(dir / "VARNOK-X.IMG.GZ", 7), dir / "VARNOK-X-2.IMG.GZ");
  write_file(dir / "VARNOK-X-2.IMG.GZ", "");
  EXPECT_EQ(unique_image_path(dir / "VARNOK-X.IMG.GZ", 7), dir / "VARNOK-X-3.IMG.GZ");
  // No varnok-x.img.xz exists here, yet the result is still numbered: the function does not return
  // the path it was given, even when that path is free.
  EXPECT_EQ(unique_image_path(dir / "varnok-x.img.xz", 7), dir / "varnok-x-2.img.xz");
  EXPECT_EQ(unique_image_path(dir / "Varnok-X.Img.Zst", 7), dir / "Varnok-X-2.Img.Zst");
  // Names without an image suffix number the stem before the last extension.
  EXPECT_EQ(unique_image_path(dir / "notes.txt", 7), dir / "notes-2.txt");
  EXPECT_EQ(unique_image_path(dir / "plain", 7), dir / "plain-2");
}

TEST(CacheNamingTest, UniquePathFallsBackToTheProcessIdWhenEveryNumberIsTaken) {
  testing::ScratchDir scratch;
  const std::filesystem::path dir = scratch.path();
  // The loop has to include 9999, since any gap would leave a numbered name to be returned. The
  // process id 4242 lies inside the taken range, but the expected fallback a-4242 has no .img and
  // so differs from the existing a-4242.img.
  for (int n = 2; n <= 9999; ++n)
    write_file(dir / ("a-" + std::to_string(n) + ".img"), "");
  // The numbered names of the suffix and of the last extension are the same here.
  EXPECT_EQ(unique_image_path(dir / "a.img", 4242), dir / "a-4242");
}

class ImageCacheTest : public ::testing::Test {
 protected:
  // Builds the callbacks only and touches no disk, so a test decides which folders exist before or
  // between calls. Passing false leaves downloads_folder as a default CacheEnvironment has it. The
  // lambdas hold their own copies of the paths.
  CacheEnvironment environment(bool with_downloads = true) const {
    CacheEnvironment env;
    if (with_downloads)
      env.downloads_folder = [dir = downloads()] { return std::optional(dir); };
    // The executable is never written; the tests depend only on its parent folder.
    env.executable_path = [exe = program_dir() / "varnok-flasher"] { return std::optional(exe); };
    env.process_id = [] { return std::uint64_t{1}; };
    return env;
  }
  std::filesystem::path downloads() const { return scratch_.path() / "Downloads"; }
  std::filesystem::path program_dir() const { return scratch_.path() / "program"; }

  testing::ScratchDir scratch_;
};

TEST_F(ImageCacheTest, CacheDirIsDownloadsWhenItExistsElseTheProgramFolder) {
  std::filesystem::create_directories(program_dir());
  // Downloads is configured but not yet on disk, so this check must come before the folder is
  // created.
  EXPECT_EQ(image_cache_dir(environment()), program_dir());
  std::filesystem::create_directories(downloads());
  EXPECT_EQ(image_cache_dir(environment()), downloads());
  EXPECT_EQ(image_cache_dir(environment(false)), program_dir());
  CacheEnvironment nothing;
  // With neither callback set, the working directory is the last resort.
  EXPECT_EQ(image_cache_dir(nothing), std::filesystem::current_path());
}

// Where only the Downloads folder will do, a missing one is an error naming it, never the
// program's folder; and nothing counts as downloaded.
TEST_F(ImageCacheTest, DownloadsOnlyNeverFallsBackToTheProgramFolder) {
  std::filesystem::create_directories(program_dir());
  CacheEnvironment only_downloads = environment();
  only_downloads.downloads_folder_only = true;
  const Result<std::filesystem::path> missing = image_cache_folder(only_downloads);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "I/O error: the Downloads folder " + downloads().string() +
                                           " does not exist and could not be made; images are "
                                           "kept there");
  // This file has exactly the name the request maps to, so the empty list shows that the program
  // folder was not searched.
  write_file(program_dir() / "a.img", "image");
  EXPECT_TRUE(list_cached_versions({{"a", "https://x/a.img", std::nullopt}}, only_downloads,
                                   testing::fake_inspect_image)
                  .downloaded_versions.empty());

  std::filesystem::create_directories(downloads());
  // The same environment now succeeds, so the folder's existence is checked on each call and not
  // remembered.
  EXPECT_EQ(image_cache_folder(only_downloads), downloads());
  CacheEnvironment no_home = environment(false);
  no_home.downloads_folder_only = true;
  EXPECT_FALSE(image_cache_folder(no_home));
}

TEST_F(ImageCacheTest, ListsDownloadedAndResumableVersionsInRequestOrder) {
  std::filesystem::create_directories(downloads());
  // Expected outcome: d and a have usable images, and d's partial file is then ignored. b's empty
  // image is rejected, so its ten-byte partial makes it resumable; c's empty partial counts for
  // nothing. e's URL has no image name, so its file is sought as varnok-e.img.
  write_file(downloads() / "a.img", "image");
  write_file(downloads() / "b.img", "");  // not usable: the partial file decides
  write_file(downloads() / "b.img.part", "0123456789");
  write_file(downloads() / "c.img.part", "");
  write_file(downloads() / "d.img", "image");
  write_file(downloads() / "d.img.part", "0123");
  write_file(downloads() / "varnok-e.img.part", "0123");
  write_file(downloads() / "f.img", "image");
  // Versions and URLs are trimmed before use. The blank version is dropped although a.img exists,
  // and f and f2 are dropped although f.img exists, because only lowercase http and https
  // addresses are accepted.
  const std::vector<DownloadVersionRequest> requests = {
      {" d ", "https://h/d.img", std::nullopt}, {"b", " https://h/b.img ", std::nullopt},
      {"a", "https://h/a.img", std::nullopt},   {"c", "https://h/c.img", std::nullopt},
      {"e", "http://h/latest", std::nullopt},   {"  ", "https://h/a.img", std::nullopt},
      {"f", "HTTPS://h/f.img", std::nullopt},   {"f2", "ftp://h/f.img", std::nullopt},
  };
  const CachedVarnokVersions cached =
      list_cached_versions(requests, environment(), testing::fake_inspect_image);
  EXPECT_EQ(cached.downloaded_versions, (std::vector<std::string>{"d", "a"}));
  EXPECT_EQ(cached.resumable_versions, (std::vector<std::string>{"b", "e"}));
}

TEST_F(ImageCacheTest, DefaultImageIsTheFirstVarnokImageBesideTheProgram) {
  // The candidates are taken in name order. image-varnok.img lacks the leading varnok,
  // varnok-0.img.zip is refused by the fake because its content starts with "broken", and the two
  // directories are not files, which leaves varnok-a.img.gz ahead of varnok-b.img.
  write_file(program_dir() / "varnok-b.img", "image");
  write_file(program_dir() / "varnok-a.img.gz", "image");
  write_file(program_dir() / "image-varnok.img", "image");
  write_file(program_dir() / "varnok-0.img.zip", "broken archive");
  std::filesystem::create_directories(program_dir() / "varnok.img");
  std::filesystem::create_directories(program_dir() / "Varnok-0-folder");
  EXPECT_EQ(find_default_image(environment(), testing::fake_detect_image_format),
            (program_dir() / "varnok-a.img.gz").string());

  // A link is followed to the file it names.
  std::error_code no_links;
  std::filesystem::create_symlink(program_dir() / "varnok-b.img", program_dir() / "VARNOK-0.img",
                                  no_links);
  // The error_code overload reports failure instead of throwing, so a system without links skips
  // only the check below; the one above has already run.
  if (no_links)
    GTEST_SKIP() << "link case skipped: this system cannot make symbolic links ("
                 << no_links.message() << ")";
  // The result is the link's own path, not its target, and the uppercase name shows that the
  // prefix matches in any letter case.
  EXPECT_EQ(find_default_image(environment(), testing::fake_detect_image_format),
            (program_dir() / "VARNOK-0.img").string());
}

// With the image module itself deciding: downloads of every packing are listed by the names the
// cache gives them, and the default image may be any packing.
TEST_F(ImageCacheTest, EveryImagePackingIsListedAndFoundBesideTheProgram) {
  write_file(downloads() / "varnok-1.3.0-0123456789abcdef.img.xz", "image");
  write_file(downloads() / "varnok-1.4.0-0123456789abcdef.img.zst.part", "0123");
  const std::vector<DownloadVersionRequest> requests = {
      {"1.3.0", "https://h/varnok-1.3.0-0123456789abcdef.img.xz", std::nullopt},
      {"1.4.0", "https://h/varnok-1.4.0-0123456789abcdef.img.zst", std::nullopt},
  };
  const CachedVarnokVersions cached = list_cached_versions(requests, environment(), inspect_image);
  EXPECT_EQ(cached.downloaded_versions, (std::vector<std::string>{"1.3.0"}));
  EXPECT_EQ(cached.resumable_versions, (std::vector<std::string>{"1.4.0"}));
  const Result<CachedImageFiles> files = list_cached_image_files(environment(), inspect_image);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(
      files->downloaded,
      (std::vector<std::filesystem::path>{downloads() / "varnok-1.3.0-0123456789abcdef.img.xz"}));
  // A resumable entry is given under the finished image's name, without the .part that is on disk.
  EXPECT_EQ(
      files->resumable,
      (std::vector<std::filesystem::path>{downloads() / "varnok-1.4.0-0123456789abcdef.img.zst"}));

  // This name sorts first, but bz2 is not an accepted packing, so the search moves on to
  // varnok-a.img.zst.
  write_file(program_dir() / "varnok-0.img.bz2", "image");
  write_file(program_dir() / "varnok-b.img.xz", "image");
  write_file(program_dir() / "varnok-a.img.zst", "image");
  EXPECT_EQ(find_default_image(environment(), detect_image_format),
            (program_dir() / "varnok-a.img.zst").string());
}

TEST_F(ImageCacheTest, DefaultImageIsNothingWithoutAReadableProgramFolder) {
  // Three separate ways to find nothing follow: the program folder is missing, the executable path
  // is unknown, and the folder exists but is empty. Each gives std::nullopt.
  EXPECT_EQ(find_default_image(environment(), testing::fake_detect_image_format), std::nullopt);
  CacheEnvironment unknown_program;
  EXPECT_EQ(find_default_image(unknown_program, testing::fake_detect_image_format), std::nullopt);
  std::filesystem::create_directories(program_dir());
  EXPECT_EQ(find_default_image(environment(), testing::fake_detect_image_format), std::nullopt);
}

}  // namespace
}  // namespace varnok
