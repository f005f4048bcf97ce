/*
 * Both digests go through one template that builds a fresh hasher per call, so calls share no
 * state; text is hashed as its raw bytes.
 */
#include "common/hash.h"

#include <cryptopp/keccak.h>
#include <cryptopp/sha.h>

namespace corvane {
namespace {
template <class H>
Hash32 digest(const std::uint8_t* p, std::size_t n) {
  H h;
  Hash32 out{};
  // Writes the full digest size of H, which must not exceed the 32 bytes of out.
  h.CalculateDigest(out.data(), p, n);
  return out;
}
}  // namespace

Hash32 keccak256(std::span<const std::uint8_t> d) {
  return digest<CryptoPP::Keccak_256>(d.data(), d.size());
}
Hash32 keccak256(std::string_view d) {
  return digest<CryptoPP::Keccak_256>(reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
}
Hash32 sha256(std::span<const std::uint8_t> d) {
  return digest<CryptoPP::SHA256>(d.data(), d.size());
}
Hash32 sha256(std::string_view d) {
  return digest<CryptoPP::SHA256>(reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
}

}  // namespace corvane
