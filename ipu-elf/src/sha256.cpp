#include "ipu_elf/sha256.hpp"

#include <openssl/evp.h>

#include <cerrno>

namespace ipu_elf {

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
  bool failed = false;

  Context() : md(EVP_MD_CTX_new()) {
    failed = md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1;
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (context_->failed || bytes.empty()) return;
  if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1) context_->failed = true;
}

void Sha256::update(std::string_view text) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                       text.size()));
}

void Sha256::update_byte(std::uint8_t byte) { update(std::span<const std::uint8_t>(&byte, 1)); }

std::expected<Sha256::Digest, ElfError> Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  if (context_->failed || EVP_DigestFinal_ex(context_->md, digest.data(), &length) != 1 ||
      length != digest.size()) {
    context_->failed = true;
    return std::unexpected(ElfError(support::IoError(ENOMEM)));
  }
  context_->failed = true;  // a finished computation takes no more input
  return digest;
}

std::string Sha256::hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

}  // namespace ipu_elf
