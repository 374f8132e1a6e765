#include "platform/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace vexo::platform {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strict Base64 (standard alphabet, padded) of exactly `want` bytes.
std::optional<std::vector<uint8_t>> base64_exact(std::string_view text, size_t want) {
  std::vector<uint8_t> out(want + 1);
  size_t got = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &got, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      got != want || end != text.data() + text.size())
    return std::nullopt;
  out.resize(want);
  return out;
}

// Lines ended by \n (a trailing \r dropped); the last line may lack its end.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<MinisignPublicKey> key_from_line(std::string_view line) {
  auto raw = base64_exact(line, 42);
  if (!raw || std::memcmp(raw->data(), "Ed", 2) != 0) return std::nullopt;
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  const std::string malformed = "malformed public key";
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not be initialised"));
  std::vector<char> decoded(text.size());
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::unexpected(malformed);
  auto lines = split_lines(std::string_view(decoded.data(), len));
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return std::unexpected(malformed);
  auto key = key_from_line(lines[1]);
  if (!key) return std::unexpected(malformed);
  return *key;
}

std::expected<MinisignVerified, std::string> minisign_verify(const MinisignPublicKey& key,
                                                             std::string_view data,
                                                             std::string_view signature_file) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not be initialised"));
  auto lines = split_lines(signature_file);
  std::optional<std::vector<uint8_t>> sig, global;
  if (lines.size() == 4 && lines[0].starts_with(kUntrusted) && lines[2].starts_with(kTrusted)) {
    sig = base64_exact(lines[1], 74);
    global = base64_exact(lines[3], 64);
  }
  if (!sig || !global) return std::unexpected(std::string("malformed signature file"));

  MinisignVerified out;
  if (std::memcmp(sig->data(), "ED", 2) == 0)
    out.prehashed = true;
  else if (std::memcmp(sig->data(), "Ed", 2) != 0)
    return std::unexpected(std::string("unsupported signature algorithm"));
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return std::unexpected(std::string("signature made with another key (key id mismatch)"));

  const uint8_t* signature = sig->data() + 10;
  int rc;
  if (out.prehashed) {
    uint8_t hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const uint8_t*>(data.data()), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature, hash, sizeof hash, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                                     key.key.data());
  }
  if (rc != 0) return std::unexpected(std::string("signature verification failed (the file was modified)"));

  std::string_view comment = lines[2].substr(kTrusted.size());
  std::vector<uint8_t> signed_comment(signature, signature + 64);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0)
    return std::unexpected(std::string("global signature verification failed (the trusted comment was modified)"));
  out.trusted_comment = std::string(comment);
  return out;
}

}  // namespace vexo::platform
