// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <new>
#include <vector>

#include "core/image/sha256.h"

namespace varnok {
namespace {

bool succeeded(NTSTATUS status) {
  return status >= 0;
}

class AlgorithmProvider {
 public:
  AlgorithmProvider() {
    if (!succeeded(BCryptOpenAlgorithmProvider(&handle_, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      throw std::bad_alloc();
  }
  AlgorithmProvider(const AlgorithmProvider&) = delete;
  AlgorithmProvider& operator=(const AlgorithmProvider&) = delete;
  ~AlgorithmProvider() { BCryptCloseAlgorithmProvider(handle_, 0); }

  BCRYPT_ALG_HANDLE get() const { return handle_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
};

// Through the system's CNG provider, which picks the SHA extensions of the processor itself.
class BcryptSha256 final : public Sha256 {
 public:
  BcryptSha256() : hash_object_(hash_object_size()) {
    if (!succeeded(BCryptCreateHash(provider_.get(), &hash_, hash_object_.data(),
                                    static_cast<ULONG>(hash_object_.size()), nullptr, 0, 0))) {
      throw std::bad_alloc();
    }
  }
  BcryptSha256(const BcryptSha256&) = delete;
  BcryptSha256& operator=(const BcryptSha256&) = delete;
  ~BcryptSha256() override { BCryptDestroyHash(hash_); }

  void update(std::span<const std::byte> bytes) override {
    // BCrypt takes a 32-bit length; larger spans go in parts. It fails only on a bad handle,
    // which the constructor rules out.
    while (!bytes.empty()) {
      const std::size_t part = std::min<std::size_t>(bytes.size(), 1u << 30);
      BCryptHashData(hash_, const_cast<PUCHAR>(reinterpret_cast<const UCHAR*>(bytes.data())),
                     static_cast<ULONG>(part), 0);
      bytes = bytes.subspan(part);
    }
  }

  Sha256Digest finish() override {
    Sha256Digest digest{};
    BCryptFinishHash(hash_, reinterpret_cast<PUCHAR>(digest.data()),
                     static_cast<ULONG>(digest.size()), 0);
    return digest;
  }

 private:
  std::size_t hash_object_size() const {
    DWORD size = 0;
    ULONG written = 0;
    if (!succeeded(BCryptGetProperty(provider_.get(), BCRYPT_OBJECT_LENGTH,
                                     reinterpret_cast<PUCHAR>(&size), sizeof size, &written, 0))) {
      throw std::bad_alloc();
    }
    return size;
  }

  AlgorithmProvider provider_;
  std::vector<UCHAR> hash_object_;  // BCrypt keeps the hash state here
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

std::unique_ptr<Sha256> make_sha256() {
  return std::make_unique<BcryptSha256>();
}

}  // namespace varnok
