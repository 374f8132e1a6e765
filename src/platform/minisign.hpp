#pragma once
// minisign signatures checked with libsodium: the public key in its Base64 text form, the
// signature file text, and the signed bytes.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vexo::platform {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};  // Ed25519
};

// `text` is the Base64 of the whole public-key file ("untrusted comment: ..." line and key line,
// line ends \n or \r\n, the last one optional), as the build stores it.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

struct MinisignVerified {
  bool prehashed = false;        // "ED" (BLAKE2b-512 of the data signed) rather than legacy "Ed"
  std::string trusted_comment;
};

// Checks `signature_file` (the four-line .minisig text) over `data`: algorithm, key id, the
// signature, and the global signature over the signature and the trusted comment. Every
// failure has its own text.
std::expected<MinisignVerified, std::string> minisign_verify(const MinisignPublicKey& key,
                                                             std::string_view data,
                                                             std::string_view signature_file);

}  // namespace vexo::platform
