#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/storage/block_device.h"

namespace varnok::testing {

struct FakeDiskConfig {
  std::uint32_t logical_sector_size = 512;
  std::optional<std::uint32_t> physical_sector_size = 4096;
  std::optional<std::uint64_t> alignment_requirement = 512;
  std::uint64_t capacity = 64ull * 1024 * 1024;
  // Reported instead of the capacity, to test lengths a device should never report.
  std::optional<std::int64_t> reported_length;
};

struct Transfer {
  enum class Kind { Read, Write };
  Kind kind;
  std::uint64_t offset;
  std::uint64_t length;
  bool operator==(const Transfer&) const = default;
};

// The first transfer of one kind hangs, as on a card that stopped answering, until the test
// releases it; it then goes on as usual. Shared, so a card thread left behind in it may outlive
// the test's own view of it.
class TransferHang {
 public:
  explicit TransferHang(Transfer::Kind kind) : kind_(kind) {}

  // Called by the device at the start of every transfer.
  void pass(Transfer::Kind kind) {
    std::unique_lock lock(mutex_);
    if (kind != kind_ || hung_)
      return;
    hung_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  bool is_hanging() {
    std::lock_guard lock(mutex_);
    return hung_ && !released_;
  }
  // Waits until a transfer hangs; false when none did within `limit`.
  template <typename Duration>
  bool wait_until_hanging(Duration limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return hung_; });
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  const Transfer::Kind kind_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hung_ = false;
  bool released_ = false;
};

// Faults the device shows; set them before or during a run.
struct FaultPlan {
  // Reads return this device byte inverted; the stored byte stays right.
  std::optional<std::uint64_t> corrupt_read_offset;
  // The medium really ends here although the device reports more: transfers that reach past it
  // come back short.
  std::optional<std::uint64_t> medium_ends_at;
  // A counterfeit medium: offsets wrap at this real capacity, so bytes stored past it land on the
  // start of the medium, and reads there return those.
  std::optional<std::uint64_t> wraps_at;
  // The next this many transfers fail as interrupted by the system, doing nothing.
  int interrupted_transfers = 0;
  // The transfer with this index (counting reads and writes from 0) moves one sector less.
  std::optional<std::size_t> short_transfer_index;
  // Transfers of this kind that touch [begin, end) fail with EIO, moving nothing: a failing region
  // of a genuine card. `times` limits how often (a card that fails once and then answers).
  struct FailingRange {
    Transfer::Kind kind;
    std::uint64_t begin;
    std::uint64_t end;
    std::optional<int> times = std::nullopt;
  };
  std::vector<FailingRange> failing;
  std::shared_ptr<TransferHang> hang;
};

// A disk backed by a sparse temporary file. Unbuffered handles enforce what a real device
// demands (sector-multiple offsets and lengths, aligned buffer addresses) and fail with EINVAL
// otherwise, so a misplanned transfer cannot pass unnoticed.
class FakeDisk {
 public:
  explicit FakeDisk(FakeDiskConfig config = {});
  ~FakeDisk();
  FakeDisk(const FakeDisk&) = delete;
  FakeDisk& operator=(const FakeDisk&) = delete;

  const FakeDiskConfig& config() const { return config_; }
  FaultPlan& faults() { return faults_; }
  // Called after every transfer the device completes, e.g. to request a cancel mid-pass.
  void on_transfer(std::function<void(const Transfer&)> observer) {
    observer_ = std::move(observer);
  }

  DeviceOpener& opener() { return *opener_; }
  std::filesystem::path path() const { return "/dev/fake-disk"; }

  std::vector<std::byte> contents(std::uint64_t offset, std::uint64_t length) const;
  void fill(std::uint64_t offset, const std::vector<std::byte>& bytes);

  const std::vector<Transfer>& transfers() const { return transfers_; }
  void clear_transfers() { transfers_.clear(); }
  const std::vector<DeviceAccess>& openings() const { return openings_; }
  int open_handles() const { return open_handles_; }
  int flushes() const { return flushes_; }

 private:
  class Device;
  class Opener;
  friend class Device;
  friend class Opener;

  IoResult<std::size_t> transfer(Transfer::Kind kind, std::uint64_t offset, std::byte* data,
                                 std::size_t length, bool unbuffered);
  std::uint64_t effective_alignment() const;

  FakeDiskConfig config_;
  FaultPlan faults_;
  std::function<void(const Transfer&)> observer_;
  std::filesystem::path backing_;
  // Portable file I/O, so the suite runs on every platform the core is built for.
  mutable std::fstream file_;
  std::unique_ptr<DeviceOpener> opener_;
  std::vector<Transfer> transfers_;
  std::vector<DeviceAccess> openings_;
  int open_handles_ = 0;
  int flushes_ = 0;
};

// An opener the engine may share without owning it: for a test that outlives every card thread
// of its run.
inline std::shared_ptr<DeviceOpener> borrowed(DeviceOpener& opener) {
  return std::shared_ptr<DeviceOpener>(std::shared_ptr<void>(), &opener);
}

class FakeDisk::Device final : public BlockDevice {
 public:
  Device(FakeDisk& disk, DeviceAccess access) : disk_(disk), access_(access) {
    ++disk_.open_handles_;
  }
  ~Device() override { --disk_.open_handles_; }

  IoResult<DeviceMeasurements> measure() override {
    const FakeDiskConfig& config = disk_.config_;
    DeviceMeasurements measured;
    measured.logical_sector_size = config.logical_sector_size;
    measured.length_bytes =
        config.reported_length.value_or(static_cast<std::int64_t>(config.capacity));
    measured.physical_sector_size = config.physical_sector_size;
    measured.buffer_alignment_requirement = config.alignment_requirement;
    return measured;
  }

  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::byte> buffer) override {
    return disk_.transfer(Transfer::Kind::Read, offset, buffer.data(), buffer.size(), unbuffered());
  }

  IoResult<std::size_t> write_at(std::uint64_t offset, std::span<const std::byte> bytes) override {
    if (access_ == DeviceAccess::ProbeReadOnly)
      return tl::unexpected(IoError::from_errno(EBADF));
    return disk_.transfer(Transfer::Kind::Write, offset, const_cast<std::byte*>(bytes.data()),
                          bytes.size(), unbuffered());
  }

  IoResult<void> flush() override {
    ++disk_.flushes_;
    return {};
  }

 private:
  bool unbuffered() const { return access_ == DeviceAccess::ReadWriteUnbuffered; }

  FakeDisk& disk_;
  DeviceAccess access_;
};

class FakeDisk::Opener final : public DeviceOpener {
 public:
  explicit Opener(FakeDisk& disk) : disk_(disk) {}

  IoResult<std::unique_ptr<BlockDevice>> open(const std::filesystem::path& path,
                                              DeviceAccess access) override {
    if (path != disk_.path())
      return tl::unexpected(IoError::from_errno(ENOENT));
    disk_.openings_.push_back(access);
    return std::make_unique<Device>(disk_, access);
  }

 private:
  FakeDisk& disk_;
};

inline FakeDisk::FakeDisk(FakeDiskConfig config)
    : config_(config), opener_(std::make_unique<Opener>(*this)) {
  static std::atomic<int> counter{0};
  // Memory-backed where the machine has it: the disk's content is scratch, and a disk-backed
  // file would make every test wait for writeback.
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::is_directory("/dev/shm", error)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
  backing_ = folder / ("varnok-fake-disk-" + std::to_string(std::random_device{}()) + "-" +
                       std::to_string(counter++));
  { std::ofstream create(backing_, std::ios::binary | std::ios::trunc); }
  std::filesystem::resize_file(backing_, config_.capacity, error);
  file_.open(backing_, std::ios::binary | std::ios::in | std::ios::out);
  if (error || !file_)
    throw std::runtime_error("cannot create the fake disk's backing file");
}

inline FakeDisk::~FakeDisk() {
  file_.close();
  std::error_code ignored;
  std::filesystem::remove(backing_, ignored);
}

inline std::uint64_t FakeDisk::effective_alignment() const {
  return std::max<std::uint64_t>({config_.logical_sector_size,
                                  config_.physical_sector_size.value_or(0),
                                  config_.alignment_requirement.value_or(0)});
}

inline IoResult<std::size_t> FakeDisk::transfer(Transfer::Kind kind, std::uint64_t offset,
                                                std::byte* data, std::size_t length,
                                                bool unbuffered) {
  if (faults_.hang)
    faults_.hang->pass(kind);
  if (unbuffered) {
    const std::uint64_t sector = config_.logical_sector_size;
    const bool placed = offset % sector == 0 && length % sector == 0 &&
                        reinterpret_cast<std::uintptr_t>(data) % effective_alignment() == 0;
    if (!placed)
      return tl::unexpected(IoError::from_errno(EINVAL));
  }
  if (faults_.interrupted_transfers > 0) {
    --faults_.interrupted_transfers;
    return tl::unexpected(IoError::from_errno(EINTR));
  }
  for (FaultPlan::FailingRange& range : faults_.failing) {
    const bool touches = range.kind == kind && offset < range.end && range.begin < offset + length;
    if (touches && range.times.value_or(1) > 0) {
      if (range.times)
        --*range.times;
      return tl::unexpected(IoError::from_errno(EIO));
    }
  }
  const std::size_t index = transfers_.size();
  std::uint64_t end = std::min(offset + length, faults_.medium_ends_at.value_or(config_.capacity));
  if (faults_.short_transfer_index == index)
    end = std::max(offset, end - config_.logical_sector_size);
  const std::size_t count = end > offset ? static_cast<std::size_t>(end - offset) : 0;
  const auto size = static_cast<std::streamsize>(count);
  std::streamsize moved = 0;
  const std::uint64_t wrap = faults_.wraps_at.value_or(config_.capacity);
  while (moved < size) {
    // One piece per lap of the medium; it ends at the wrap point.
    const std::uint64_t at = (offset + static_cast<std::uint64_t>(moved)) % wrap;
    const auto piece = static_cast<std::streamsize>(
        std::min<std::uint64_t>(wrap - at, static_cast<std::uint64_t>(size - moved)));
    char* bytes = reinterpret_cast<char*>(data) + moved;
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(at));
    if (kind == Transfer::Kind::Read) {
      file_.read(bytes, piece);
      moved += file_.gcount();
      if (file_.gcount() != piece)
        break;
    } else if (file_.write(bytes, piece).flush()) {
      moved += piece;
    } else {
      break;
    }
  }
  if (file_.bad() || (kind == Transfer::Kind::Write && moved != size))
    return tl::unexpected(IoError::from_errno(EIO));
  if (kind == Transfer::Kind::Read && faults_.corrupt_read_offset) {
    const std::uint64_t corrupt = *faults_.corrupt_read_offset;
    if (corrupt >= offset && corrupt < offset + static_cast<std::uint64_t>(moved))
      data[corrupt - offset] = ~data[corrupt - offset];
  }
  transfers_.push_back({kind, offset, length});
  if (observer_)
    observer_(transfers_.back());
  return static_cast<std::size_t>(moved);
}

inline std::vector<std::byte> FakeDisk::contents(std::uint64_t offset, std::uint64_t length) const {
  std::vector<std::byte> bytes(length);
  file_.clear();
  file_.seekg(static_cast<std::streamoff>(offset));
  if (!file_.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length)))
    throw std::runtime_error("cannot read the fake disk's backing file");
  return bytes;
}

inline void FakeDisk::fill(std::uint64_t offset, const std::vector<std::byte>& bytes) {
  file_.clear();
  file_.seekp(static_cast<std::streamoff>(offset));
  if (!file_
           .write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()))
           .flush())
    throw std::runtime_error("cannot write the fake disk's backing file");
}

}  // namespace varnok::testing
