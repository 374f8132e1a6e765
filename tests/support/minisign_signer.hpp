/*
 * Builds minisign signature text for tests from an 8-byte key id and a 64-byte Ed25519 secret key,
 * loaded from the committed key file or made fresh. sign() signs the data or its BLAKE2b-512 hash,
 * then signs that signature joined with the trusted comment, and writes both in base64 under their
 * comment lines. read_test_file reads a fixture from the same directory as the key.
 */
#pragma once
// Makes minisign signature files in tests: with the committed test key (whose public half the
// test builds compile in) or with a fresh key of its own (a stranger's).
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vexo::testing {

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

class MinisignSigner {
 public:
  // The committed test key (an unencrypted minisign secret-key file).
  static MinisignSigner test_key() {
    std::ifstream in(std::string(VEXO_TEST_UPDATER_DIR) + "/test_key.key");
    // The first line of the key file is its untrusted comment, and the second holds the base64
    // key.
    std::string comment, line;
    std::getline(in, comment);
    std::getline(in, line);
    // The 158 bytes follow the minisign secret-key layout. Bytes 2 and 3 are the KDF algorithm,
    // which is zero for an unencrypted key. The key id starts at offset 54 and the secret key at
    // 62.
    std::array<unsigned char, 158> raw{};
    size_t len = 0;
    if (sodium_init() < 0 ||
        sodium_base642bin(raw.data(), raw.size(), line.data(), line.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        len != raw.size() || raw[2] != 0 || raw[3] != 0)
      throw std::runtime_error("unreadable test key");
    MinisignSigner s;
    std::memcpy(s.key_id_.data(), raw.data() + 54, 8);
    std::memcpy(s.secret_.data(), raw.data() + 62, 64);
    return s;
  }

  // A fresh key pair with a random key id.
  static MinisignSigner generate() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    MinisignSigner s;
    std::array<unsigned char, 32> pk{};
    // The public half is thrown away and the key id is random, so a verifier holding the
    // compiled-in key sees a stranger's id and signature.
    crypto_sign_keypair(pk.data(), s.secret_.data());
    randombytes_buf(s.key_id_.data(), s.key_id_.size());
    return s;
  }

  // The whole .minisig text; `prehashed` picks "ED" (BLAKE2b-512 signed) over legacy "Ed".
  std::string sign(std::string_view data, std::string_view trusted_comment, bool prehashed = true) const {
    // 74 bytes: the 2-byte algorithm tag, the 8-byte key id and the 64-byte signature from offset
    // 10.
    std::array<unsigned char, 74> sig{};
    std::memcpy(sig.data(), prehashed ? "ED" : "Ed", 2);
    std::memcpy(sig.data() + 2, key_id_.data(), 8);
    if (prehashed) {
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      crypto_sign_detached(sig.data() + 10, nullptr, hash, sizeof hash, secret_.data());
    } else {
      crypto_sign_detached(sig.data() + 10, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           secret_.data());
    }
    // The global signature covers the 64-byte signature followed by the trusted comment, so
    // editing either one breaks it.
    std::string global_msg(reinterpret_cast<const char*>(sig.data() + 10), 64);
    global_msg += trusted_comment;
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                         global_msg.size(), secret_.data());
    return "untrusted comment: signature from a test key\n" +
           base64(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size())) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" +
           base64(std::string_view(reinterpret_cast<const char*>(global.data()), global.size())) + "\n";
  }

 private:
  std::array<unsigned char, 8> key_id_{};
  std::array<unsigned char, 64> secret_{};
};

inline std::string read_test_file(const std::string& name) {
  std::ifstream in(std::string(VEXO_TEST_UPDATER_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vexo::testing
