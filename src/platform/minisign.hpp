#pragma once
// minisign signatures checked with libsodium: the public key in its Base64 text form, the
// signature file text, and the signed bytes.
#include <array>
#include <cstdint>
#include <cstdio>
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

// A .minisig file read but not yet checked.
struct MinisignSignature {
  bool prehashed = false;
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<uint8_t, 64> global{};
};

// Reads the four-line .minisig text: its form and algorithm only.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view signature_file);

// Checks `signature_file` over `data`: algorithm, key id, the signature, and the global
// signature over the signature and the trusted comment. Every failure has its own text.
std::expected<MinisignVerified, std::string> minisign_verify(const MinisignPublicKey& key,
                                                             std::string_view data,
                                                             std::string_view signature_file);

// The same check over the rest of `file` (from its current position to its end). A prehashed
// signature is checked in small pieces; a legacy one signs the whole data, which is then read
// into memory, so the caller bounds the file's size for it.
std::expected<MinisignVerified, std::string> minisign_verify_file(const MinisignPublicKey& key, std::FILE* file,
                                                                  const MinisignSignature& signature);

}  // namespace vexo::platform
