/*
 * Exercises raw sector access on a fake disk that logs its transfers and can be told to fail. The
 * usual path is to probe the geometry through a read-only handle, open the disk with that
 * geometry, and set a position before a read or write, which then moves on by the bytes handled.
 * The checks look at the disk's contents, the order of transfers, the position, and the error that
 * reaches the caller.
 */
#include "core/storage/raw_disk.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "support/fake_block_device.h"
#include "support/memory_image_reader.h"

namespace varnok {
namespace {

using testing::Bytes;
using testing::FakeDisk;
using testing::FakeDiskConfig;
using testing::patterned_bytes;
using testing::Transfer;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr auto kRead = Transfer::Kind::Read;
constexpr auto kWrite = Transfer::Kind::Write;

// The first three fields share one value, so the probed sector size and buffer alignment are
// equal.
FakeDiskConfig small_disk(std::uint32_t sector, std::uint64_t capacity = 1 * kMiB) {
  return {sector, sector, sector, capacity, std::nullopt};
}

// The log is cleared last, so a test sees only the transfers it causes itself. EXPECT is used
// because gtest's ASSERT macros need a function that returns void.
RawDisk open_disk(FakeDisk& fake) {
  auto geometry = probe_raw_disk_geometry(fake.opener(), fake.path());
  EXPECT_TRUE(geometry) << geometry.error().message();
  auto disk = RawDisk::open(fake.opener(), fake.path(), *geometry);
  EXPECT_TRUE(disk) << disk.error().message();
  fake.clear_transfers();
  return std::move(*disk);
}

// A failed ASSERT in here ends only this helper; the calling test goes on.
void expect_io_error(const Status& status, const std::string& text, IoKind kind) {
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "I/O error: " + text);
  ASSERT_NE(status.error().io_error(), nullptr);
  EXPECT_EQ(status.error().io_error()->kind(), kind);
}

// The larger 4096 becomes the buffer alignment while the sector stays 512. Error 2 is the system's
// code for a file that does not exist.
TEST(RawDiskTest, ProbeMeasuresReadOnlyAndClosesItsHandle) {
  FakeDisk fake({512, 4096, 512, 8 * kMiB, std::nullopt});
  const auto geometry = probe_raw_disk_geometry(fake.opener(), fake.path());
  ASSERT_TRUE(geometry);
  EXPECT_EQ(*geometry, (RawDiskGeometry{512, 4096, 8 * kMiB}));
  EXPECT_EQ(fake.openings(), std::vector{DeviceAccess::ProbeReadOnly});
  EXPECT_EQ(fake.open_handles(), 0);

  const auto missing = probe_raw_disk_geometry(fake.opener(), "/dev/no-such-disk");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().ends_with("(os error 2)")) << missing.error().message();
}

// An alignment of 512 is below the 4096-byte sector, so the geometry is refused. The log shows
// that the device had been opened by then, so a handle count of 0 proves that the failure path
// closes it.
TEST(RawDiskTest, OpenRefusesAGeometryItCannotServeAndClosesTheDevice) {
  FakeDisk fake;
  const auto disk = RawDisk::open(fake.opener(), fake.path(), {4096, 512, 8 * kMiB});
  expect_io_error(disk ? Status{} : fail(disk.error()), "Unsupported raw disk sector geometry",
                  IoKind::InvalidData);
  EXPECT_EQ(fake.openings(), std::vector{DeviceAccess::ReadWriteUnbuffered});
  EXPECT_EQ(fake.open_handles(), 0);
}

// Writing 16 MiB at position 100 takes two spans: the first holds 16 MiB - 100 bytes of the data,
// and the last 100 fall into the sector at 16 MiB. Neither span is fully covered, so each is read,
// patched and written back; without the read, the bytes around the range would be lost. An aligned
// chunk replaces whole sectors and needs no read.
TEST(RawDiskTest, PartialSectorsAreReadBeforeTheyAreWritten) {
  struct Case {
    const char* name;
    std::uint64_t position;
    std::uint64_t length;
    std::vector<Transfer> transfers;
  };
  const Case cases[] = {
      {"aligned chunk", 0, 16 * kMiB, {{kWrite, 0, 16 * kMiB}}},
      {"unaligned chunk",
       100,
       16 * kMiB,
       {{kRead, 0, 16 * kMiB},
        {kWrite, 0, 16 * kMiB},
        {kRead, 16 * kMiB, 512},
        {kWrite, 16 * kMiB, 512}}},
      {"one byte", 1000, 1, {{kRead, 512, 512}, {kWrite, 512, 512}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDisk fake(small_disk(512, 17 * kMiB));
    const Bytes before = patterned_bytes(17 * kMiB, 7);
    fake.fill(0, before);
    RawDisk disk = open_disk(fake);
    const Bytes data = patterned_bytes(c.length, 8);
    disk.set_position(c.position);
    ASSERT_TRUE(disk.write_all(data));
    EXPECT_EQ(disk.position(), c.position + c.length);
    EXPECT_EQ(fake.transfers(), c.transfers);

    Bytes expected = before;
    std::copy(data.begin(), data.end(), expected.begin() + static_cast<std::ptrdiff_t>(c.position));
    EXPECT_TRUE(fake.contents(0, 17 * kMiB) == expected) << "bytes around the range were changed";
  }
}

// The model repeats each write in plain memory, so the last comparison finds a stray change
// anywhere on the disk and not just in the range read back. The range at 511 touches two 512-byte
// sectors but only one of 4096, and the last range needs more than one 16 MiB transfer.
TEST(RawDiskTest, UnalignedRangesRoundTripOnEitherSectorSize) {
  struct Range {
    std::uint64_t position, length;
  };
  const Range ranges[] = {{0, 1}, {511, 2}, {4095, 4098}, {12345, 3 * 4096}, {777, 20 * kMiB + 3}};
  for (const std::uint32_t sector : {512u, 4096u}) {
    FakeDisk fake(small_disk(sector, 24 * kMiB));
    Bytes model = patterned_bytes(24 * kMiB, 3);
    fake.fill(0, model);
    RawDisk disk = open_disk(fake);
    std::uint32_t seed = 10;
    for (const Range& range : ranges) {
      SCOPED_TRACE(::testing::Message() << sector << " " << range.position << "+" << range.length);
      // A new seed for each write keeps bytes left by an earlier, overlapping range from passing
      // for the new data.
      const Bytes data = patterned_bytes(range.length, ++seed);
      disk.set_position(range.position);
      ASSERT_TRUE(disk.write_all(data));
      std::copy(data.begin(), data.end(),
                model.begin() + static_cast<std::ptrdiff_t>(range.position));

      Bytes back(range.length);
      disk.set_position(range.position);
      ASSERT_TRUE(disk.read_exact(back));
      EXPECT_EQ(disk.position(), range.position + range.length);
      EXPECT_TRUE(back == data);
    }
    EXPECT_TRUE(fake.contents(0, 24 * kMiB) == model);
  }
}

// The end is treated differently by the two directions. A write that does not fit is refused
// before any transfer and leaves the position alone, while a read delivers the bytes up to the
// capacity, moves the position there and then fails.
TEST(RawDiskTest, CapacityBoundsWritesAndReads) {
  FakeDisk fake(small_disk(512, 1 * kMiB));
  RawDisk disk = open_disk(fake);
  const Bytes tail = patterned_bytes(1000);

  disk.set_position(1 * kMiB - 1000);
  EXPECT_TRUE(disk.write_all(tail)) << "a write ending exactly at capacity fits";
  fake.clear_transfers();

  // The first start runs one byte past the end. The second lies wholly beyond it, where the
  // capacity minus the position would wrap round in unsigned arithmetic and look like plenty of
  // room.
  for (const std::uint64_t start : {1 * kMiB - 999, 2 * kMiB}) {
    disk.set_position(start);
    expect_io_error(disk.write_all(tail), "Image write exceeds the SD card capacity",
                    IoKind::WriteZero);
    EXPECT_EQ(disk.position(), start);
  }
  EXPECT_TRUE(fake.transfers().empty()) << "a refused write writes nothing";

  Bytes buffer(10);
  disk.set_position(1 * kMiB);
  expect_io_error(disk.read_exact(buffer), "failed to fill whole buffer", IoKind::EndOfData);
  EXPECT_TRUE(fake.transfers().empty());

  // Four of the ten bytes lie before the end, and they are the last four of the tail written
  // above.
  disk.set_position(1 * kMiB - 4);
  expect_io_error(disk.read_exact(buffer), "failed to fill whole buffer", IoKind::EndOfData);
  EXPECT_EQ(disk.position(), 1 * kMiB) << "the bytes before the end were read";
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 4, tail.end() - 4));
}

// The 5000 bytes from position 10 end at 5010 and touch two 4096-byte sectors, so the write also
// has to read first. The interruptions must be absorbed by repeating the transfer, with no error
// reaching the caller and no byte lost.
TEST(RawDiskTest, InterruptedTransfersAreRepeated) {
  FakeDisk fake(small_disk(4096));
  RawDisk disk = open_disk(fake);
  const Bytes data = patterned_bytes(5000);
  fake.faults().interrupted_transfers = 3;
  disk.set_position(10);
  ASSERT_TRUE(disk.write_all(data));
  fake.faults().interrupted_transfers = 2;
  Bytes back(5000);
  disk.set_position(10);
  ASSERT_TRUE(disk.read_exact(back));
  EXPECT_TRUE(back == data);
}

// The first transfer comes up short in each case. For a partial write that transfer is a read, so
// the call to write_all reports a read error. The position must stay at the start, so that a
// caller does not take the chunk as done.
TEST(RawDiskTest, ShortTransfersAreErrorsOfTheirKind) {
  enum class Operation { Write, PartialWrite, Read };
  struct Case {
    Operation operation;
    const char* text;
    IoKind kind;
  };
  const Case cases[] = {
      {Operation::Write, "Raw disk returned a short sector write", IoKind::WriteZero},
      {Operation::PartialWrite, "Raw disk returned a short sector read", IoKind::EndOfData},
      {Operation::Read, "Raw disk returned a short sector read", IoKind::EndOfData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.operation));
    FakeDisk fake(small_disk(512));
    RawDisk disk = open_disk(fake);
    fake.faults().short_transfer_index = 0;
    Bytes data = patterned_bytes(4096);
    // A write that starts inside a sector reads that sector first, and that read comes up short.
    const std::uint64_t start = c.operation == Operation::PartialWrite ? 1 : 0;
    disk.set_position(start);
    const Status status =
        c.operation == Operation::Read ? disk.read_exact(data) : disk.write_all(data);
    expect_io_error(status, c.text, c.kind);
    EXPECT_EQ(disk.position(), start);
  }
}

// A device whose transfers the system refuses (a card pulled out, a failing reader): every
// read and write fails with the system's error.
class RefusingOpener final : public DeviceOpener {
 public:
  explicit RefusingOpener(FakeDisk& disk, int error) : disk_(disk), error_(error) {}

  IoResult<std::unique_ptr<BlockDevice>> open(const std::filesystem::path& path,
                                              DeviceAccess access) override {
    auto device = disk_.opener().open(path, access);
    if (!device)
      return device;
    // The wrapper takes ownership of the opened device, so the fake's handle is closed together
    // with it.
    return std::make_unique<Device>(std::move(*device), error_);
  }

 private:
  class Device final : public BlockDevice {
   public:
    Device(std::unique_ptr<BlockDevice> inner, int error)
        : inner_(std::move(inner)), error_(error) {}
    // Measuring is passed through, so that probing and opening succeed and the refusal shows only
    // in reads, writes and flushes.
    IoResult<DeviceMeasurements> measure() override { return inner_->measure(); }
    IoResult<std::size_t> read_at(std::uint64_t, std::span<std::byte>) override {
      return tl::unexpected(IoError::from_errno(error_));
    }
    IoResult<std::size_t> write_at(std::uint64_t, std::span<const std::byte>) override {
      return tl::unexpected(IoError::from_errno(error_));
    }
    IoResult<void> flush() override { return tl::unexpected(IoError::from_errno(error_)); }

   private:
    std::unique_ptr<BlockDevice> inner_;
    int error_;
  };

  // Held by reference, so the fake disk must outlive this opener.
  FakeDisk& disk_;
  int error_;
};

TEST(RawDiskTest, DeviceEndingEarlyOrRefusingKeepsItsError) {
  FakeDisk fake(small_disk(512));
  {
    RawDisk disk = open_disk(fake);
    // The capacity still reads 1 MiB, so the 8192-byte read passes the bounds check and only the
    // transfer itself finds that the medium ends at 4096.
    fake.faults().medium_ends_at = 4096;
    Bytes buffer(8192);
    expect_io_error(disk.read_exact(buffer), "Raw disk returned a short sector read",
                    IoKind::EndOfData);
  }

  // The system's own error reaches the caller unchanged, code and all, for every operation.
  RefusingOpener refusing(fake, EIO);
  const auto geometry = probe_raw_disk_geometry(refusing, fake.path());
  ASSERT_TRUE(geometry) << geometry.error().message();
  auto disk = RawDisk::open(refusing, fake.path(), *geometry);
  ASSERT_TRUE(disk) << disk.error().message();
  // Taken from IoError rather than spelled out, since the wording for an error code differs
  // between systems.
  const std::string system_text = IoError::from_errno(EIO).text();
  Bytes buffer(1000);
  const Bytes sector = patterned_bytes(4096);
  struct Operation {
    const char* name;
    std::uint64_t position;
    std::function<Status()> run;
  };
  // The operations fail at different device calls. The 4096 bytes at 0 are whole sectors and go
  // straight to a write, while the 1000 bytes at 10 start inside a sector and fail on the read
  // that comes first.
  const Operation operations[] = {
      {"aligned write", 0, [&] { return disk->write_all(sector); }},
      {"partial-sector write", 10, [&] { return disk->write_all(buffer); }},
      {"read", 0, [&] { return disk->read_exact(buffer); }},
      {"flush", 0, [&] { return disk->flush(); }},
  };
  for (const Operation& operation : operations) {
    SCOPED_TRACE(operation.name);
    disk->set_position(operation.position);
    const Status status = operation.run();
    expect_io_error(status, system_text, IoKind::Other);
    EXPECT_EQ(status.error().io_error()->os_code(), EIO);
  }
}

}  // namespace
}  // namespace varnok
