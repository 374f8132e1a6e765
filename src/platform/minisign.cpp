/*
 * Parses minisign public keys and signature files and checks Ed25519 signatures with libsodium.
 * Both parsers rely on split_lines and base64_exact, which insist on exact line counts and exact
 * decoded lengths. minisign_verify parses the signature text itself, while minisign_verify_file
 * takes a signature that was already parsed and reads the data from a stream. Both check the key
 * id first, then the signature over the data, then in finish the global signature over the
 * signature bytes plus the trusted comment, so each failure reports the first step that did not
 * pass.
 */
#include "platform/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace vexo::platform {
namespace {

// Line prefixes checked with starts_with; the trusted comment kept is the text after its prefix.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // Local static: sodium_init runs once, on first use; 0 or 1 (already initialised) both count as
  // ready, and a failure stays cached for the whole process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Strict Base64 (standard alphabet, padded) of exactly `want` bytes.
std::optional<std::vector<uint8_t>> base64_exact(std::string_view text, size_t want) {
  // One spare byte: text that decodes to more than want bytes either fails for lack of room or
  // yields got == want + 1, and both are rejected; the end check refuses text that the decoder
  // stopped short of.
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
  // "a\r\nb\n" gives {"a", "b"}: a final newline adds no empty line, but "a\n\nb" keeps its empty
  // middle line.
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
  // 42 bytes: the two-byte algorithm "Ed", an 8-byte key id, then the 32-byte Ed25519 key.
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
  // Decoded Base64 is always shorter than its text, so text.size() + 1 bytes hold the result.
  std::vector<char> decoded(text.size() + 1);  // never empty: libsodium wants a buffer even for ""
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::unexpected(malformed);
  auto lines = split_lines(std::string_view(decoded.data(), len));
  // Exactly the comment line and the key line: a file ending in an extra blank line splits into
  // three lines and is refused.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return std::unexpected(malformed);
  auto key = key_from_line(lines[1]);
  if (!key) return std::unexpected(malformed);
  return *key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view signature_file) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not be initialised"));
  auto lines = split_lines(signature_file);
  std::optional<std::vector<uint8_t>> sig, global;
  // Any other line count or prefix leaves sig and global empty, so the check below reports one
  // malformed-file error.
  if (lines.size() == 4 && lines[0].starts_with(kUntrusted) && lines[2].starts_with(kTrusted)) {
    // 74 bytes: the two-byte algorithm, an 8-byte key id and a 64-byte signature; the global
    // signature is 64 bytes on its own.
    sig = base64_exact(lines[1], 74);
    global = base64_exact(lines[3], 64);
  }
  if (!sig || !global) return std::unexpected(std::string("malformed signature file"));

  MinisignSignature out;
  // "ED" marks a signature over a BLAKE2b hash and "Ed" one over the raw data; any other tag is
  // refused.
  if (std::memcmp(sig->data(), "ED", 2) == 0)
    out.prehashed = true;
  else if (std::memcmp(sig->data(), "Ed", 2) != 0)
    return std::unexpected(std::string("unsupported signature algorithm"));
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // Stored without its prefix, because that exact text is what the global signature covers.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(out.global.data(), global->data(), 64);
  return out;
}

namespace {

// Everything but the signature over the data itself, which `signed_ok` tells.
std::expected<MinisignVerified, std::string> finish(const MinisignPublicKey& key, const MinisignSignature& sig,
                                                    bool signed_ok) {
  // The data signature is judged first, so a changed file is reported even when the comment was
  // also altered.
  if (!signed_ok) return std::unexpected(std::string("signature verification failed (the file was modified)"));
  // The global signature covers the 64 signature bytes followed directly by the trusted comment
  // bytes.
  std::vector<uint8_t> signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0)
    return std::unexpected(std::string("global signature verification failed (the trusted comment was modified)"));
  return MinisignVerified{sig.prehashed, sig.trusted_comment};
}

std::expected<void, std::string> same_key(const MinisignPublicKey& key, const MinisignSignature& sig) {
  // Compared before any signature check, so a signature made with another key gets its own message
  // instead of a verification failure.
  if (sig.key_id != key.key_id)
    return std::unexpected(std::string("signature made with another key (key id mismatch)"));
  return {};
}

}  // namespace

std::expected<MinisignVerified, std::string> minisign_verify(const MinisignPublicKey& key,
                                                             std::string_view data,
                                                             std::string_view signature_file) {
  auto sig = parse_minisign_signature(signature_file);
  if (!sig) return std::unexpected(sig.error());
  if (auto k = same_key(key, *sig); !k) return std::unexpected(k.error());
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  int rc;
  if (sig->prehashed) {
    uint8_t hash[crypto_generichash_BYTES_MAX];
    // Unkeyed BLAKE2b with the 64-byte output, the digest that prehashed signatures sign.
    crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig->signature.data(), hash, sizeof hash, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig->signature.data(), bytes, data.size(), key.key.data());
  }
  return finish(key, *sig, rc == 0);
}

std::expected<MinisignVerified, std::string> minisign_verify_file(const MinisignPublicKey& key, std::FILE* file,
                                                                  const MinisignSignature& signature) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium could not be initialised"));
  if (auto k = same_key(key, signature); !k) return std::unexpected(k.error());
  // 65536-byte reads; only the legacy path keeps what it reads, so memory grows with the file only
  // there.
  std::vector<uint8_t> piece(1 << 16);
  std::vector<uint8_t> whole;  // legacy signatures only
  crypto_generichash_state state;
  // Set up on both paths but fed and finished only when the signature is prehashed.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  for (;;) {
    size_t n = std::fread(piece.data(), 1, piece.size(), file);
    if (signature.prehashed)
      crypto_generichash_update(&state, piece.data(), n);
    else
      whole.insert(whole.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
    // A short read ends the loop: a 100000-byte rest gives 65536 then 34464 bytes; exactly 65536
    // gives one full read and then an empty one, which adds nothing.
    if (n < piece.size()) break;
  }
  // A short read can also be an error; ferror tells it apart from the end of file, so data that
  // was only partly read is never checked.
  if (std::ferror(file)) return std::unexpected(std::string("the signed file could not be read back"));
  int rc;
  if (signature.prehashed) {
    uint8_t hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    rc = crypto_sign_verify_detached(signature.signature.data(), hash, sizeof hash, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature.signature.data(), whole.data(), whole.size(), key.key.data());
  }
  return finish(key, signature, rc == 0);
}

}  // namespace vexo::platform
