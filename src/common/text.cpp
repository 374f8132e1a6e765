/*
 * Provides UTF-8 helpers built on one decoder, utf8_seq. It checks a single sequence against the
 * exact byte ranges of well-formed UTF-8, so overlong forms, surrogates and code points past
 * U+10FFFF are refused. trim_unicode, is_valid_utf8 and utf8_lossy walk text with it. The other
 * helpers work byte by byte on ASCII letters and percent escapes.
 */
#include "common/text.hpp"

#include <cstdint>

namespace vexo {
namespace {

// This is the Unicode White_Space set, listed code point by code point.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid; `bad` is then the length of
// the maximal invalid subpart to replace.
size_t utf8_seq(std::string_view s, size_t i, char32_t& cp, size_t& bad) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  bad = 1;
  // bad is set to 1 first. Bytes 0x80 to 0xC1 and 0xF5 to 0xFF start no sequence, so each one is
  // replaced on its own.
  if (c < 0x80) { cp = c; return 1; }
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3; cp = c & 0x0F;
    // These bounds apply to the second byte only. After E0 it must be at least A0 (no overlong
    // forms), after ED at most 9F (no surrogates), after F0 at least 90, and after F4 at most 8F
    // (nothing past U+10FFFF).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4; cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else return 0;
  for (size_t k = 1; k < len; ++k) {
    // bad counts the bytes that were valid so far. "E2 82" followed by "A" gives bad = 2: one
    // U+FFFD covers both bytes, and then "A" is read.
    if (i + k >= s.size()) { bad = k; return 0; }
    uint8_t t = b(i + k);
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) { bad = k; return 0; }
    cp = (cp << 6) | (t & 0x3F);
  }
  return len;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  // From the front.
  size_t start = 0;
  while (start < s.size()) {
    char32_t cp; size_t bad;
    size_t n = utf8_seq(s, start, cp, bad);
    if (n == 0 || !is_white_space(cp)) break;
    start += n;
  }
  // From the back: find the last non-white code point.
  size_t end = start, i = start;
  while (i < s.size()) {
    char32_t cp; size_t bad;
    size_t n = utf8_seq(s, i, cp, bad);
    // Invalid bytes count as non-white, so they stay inside the trimmed result.
    if (n == 0) { i += bad; end = i; continue; }
    i += n;
    if (!is_white_space(cp)) end = i;
  }
  return s.substr(start, end - start);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string normalise_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return ascii_lower(host);
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp; size_t bad;
    size_t n = utf8_seq(bytes, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp; size_t bad;
    size_t n = utf8_seq(bytes, i, cp, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' needs two characters after it. "%4" at the end, or "%zz", is copied as written.
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        // The decoded byte can be any value, including one that is not valid UTF-8 alone.
        // parse_host therefore passes the result through utf8_lossy.
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace vexo
