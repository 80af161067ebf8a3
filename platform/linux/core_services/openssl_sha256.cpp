#include <openssl/evp.h>

#include <new>

#include "core/image/sha256.h"

namespace varnok {
namespace {

struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Through EVP, so OpenSSL picks its SHA-NI or AVX code for this processor.
class OpenSslSha256 final : public Sha256 {
 public:
  OpenSslSha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
      throw std::bad_alloc();
  }

  void update(std::span<const std::byte> bytes) override {
    // Fails only on a context that was never initialised, which the constructor rules out.
    EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
  }

  Sha256Digest finish() override {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), reinterpret_cast<unsigned char*>(digest.data()), &length);
    return digest;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context_;
};

}  // namespace

std::unique_ptr<Sha256> make_sha256() {
  return std::make_unique<OpenSslSha256>();
}

}  // namespace varnok
