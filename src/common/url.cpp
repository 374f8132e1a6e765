/*
 * Parses URLs with the URL standard's basic parser. UrlParser::parse cleans the input, then runs a
 * state machine one byte at a time that fills Url's parts: scheme, credentials, host, port, path
 * segments or opaque path, query and fragment. Url::serialise then builds the text and the derived
 * host_, has_host_ and has_credentials_. Hosts go through parse_host, which handles bracketed
 * IPv6, opaque hosts of non-special schemes, and domains mapped with ICU's UTS #46 and then
 * checked for IPv4 forms. Schemes added with register_host_scheme count as special, and their URLs
 * must have a host and no port or credentials.
 */
#include "common/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "common/text.hpp"

namespace vexo {
namespace {

// Holds the registered schemes, lowercased and without duplicates. Every read and write takes
// g_scheme_mutex.
std::mutex g_scheme_mutex;
std::vector<std::string> g_host_schemes;

bool is_host_scheme(std::string_view scheme) {
  std::lock_guard lock(g_scheme_mutex);
  return std::find(g_host_schemes.begin(), g_host_schemes.end(), scheme) != g_host_schemes.end();
}

// Special schemes get an authority whatever the slashes, backslashes treated as slashes, and
// domain host parsing.
bool is_special(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file" ||
         is_host_scheme(s);
}

std::optional<uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// OR-ing 0x20 lowers 'A' to 'F'. This is only called on hex digits.
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The standard's percent-encode sets, over UTF-8 bytes (every byte of a non-ASCII code point
// is above 0x7E, so encoding bytes one by one is encoding the code point).
bool c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool fragment_set(unsigned char c) { return c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool query_set(unsigned char c) { return c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) {
  return query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '|';
}

// Escapes use uppercase hex: a space in a path becomes "%20", and the byte 0xC3 becomes "%C3".
void encode_into(std::string& out, unsigned char c, bool (*set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (set(c)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

std::string encode(std::string_view s, bool (*set)(unsigned char)) {
  std::string out;
  for (unsigned char c : s) encode_into(out, c, set);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}
// The match ignores case, so "%2E" also counts, and such segments are resolved like "." and "..".
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}
bool is_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool is_normalised_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }
// Two characters count as a drive only before the end or a delimiter: "C:/x" counts, "C:x" does
// not.
bool starts_with_drive_letter(std::string_view s) {
  return s.size() >= 2 && is_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// ---- hosts ----

// An IPv4 part: decimal, 0x-hexadecimal or 0-octal.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : s) {
    int d = radix == 16 ? (is_hex(c) ? hex_value(c) : -1) : (is_digit(c) ? c - '0' : -1);
    if (d < 0 || d >= radix) return std::nullopt;
    // The value is capped at 2^40, so a long run of digits cannot overflow, and any capped value
    // still fails parse_ipv4's range checks.
    value = std::min<uint64_t>(value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d), uint64_t{1} << 40);
  }
  return value;
}

// The result always has at least one part: "a.b." gives "a", "b" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    size_t dot = s.find('.', pos);
    parts.push_back(s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  // One trailing dot is ignored, so "1.2.3.4." is judged on "4".
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // An all-digit label counts even when ipv4_number later rejects it. "09" is bad octal, so
  // parse_ipv4 fails and the whole host is refused.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  // Number i lands in byte 3-i, counting from the least significant byte.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string(ipv4 >> 24) + '.' + std::to_string((ipv4 >> 16) & 255) + '.' +
         std::to_string((ipv4 >> 8) & 255) + '.' + std::to_string(ipv4 & 255);
}

std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  int piece = 0, compress = -1;
  size_t p = 0;
  // Reading past the end gives kEof, so lookahead needs no bounds checks.
  auto at = [&](size_t i) { return i < in.size() ? static_cast<int>(static_cast<unsigned char>(in[i])) : kEof; };
  // A leading colon must be part of "::". compress records the piece where the run of zeros goes.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // A piece has at most four hex digits. A fifth one reaches the checks below and is rejected,
    // so "12345::" fails.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A dot after digits means the last 32 bits are dotted IPv4. The parser steps back over the
    // digits, re-reads them as decimal, and allows at most six pieces before them.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<size_t>(length);
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            return std::nullopt;
          else
            v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        address[static_cast<size_t>(piece)] = static_cast<uint16_t>(address[static_cast<size_t>(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing colon is rejected, so "1::2:" fails.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[static_cast<size_t>(piece++)] = static_cast<uint16_t>(value);
  }
  // Pieces after "::" move to the end and the gap keeps its zeros: "1::2" becomes 1,0,0,0,0,0,0,2.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<size_t>(piece)], address[static_cast<size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // The first longest run of two or more zero pieces is written "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // At index 0 the "::" supplies both colons. Elsewhere the previous piece already wrote one.
      // For example, 1,0,0,0,0,0,0,2 is written "[1::2]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    uint16_t v = address[static_cast<size_t>(i)];
    std::string h;
    do {
      h.insert(h.begin(), kHex[v & 15]);
      v = static_cast<uint16_t>(v >> 4);
    } while (v);
    out += h;
    if (i != 7) out += ':';
  }
  return out + "]";
}

bool forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
         c == '|';
}
// Domains also refuse control bytes, '%' and DEL after mapping.
bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F; }

// UTS #46 as the standard asks: non-transitional, joiners and bidi checked, hyphens and DNS
// lengths not checked.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // ASCII input without punycode labels skips ICU and is only lowercased. An empty domain fails.
  bool plain = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (plain) {
    std::string lowered = ascii_lower(domain);
    bool punycode = lowered.starts_with("xn--") || lowered.find(".xn--") != std::string::npos;
    if (!punycode) return lowered.empty() ? std::nullopt : std::optional(lowered);
  }
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                    UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  // Errors outside this mask reject the host, for example a disallowed code point or a failed bidi
  // or joiner rule.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || n <= 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> parse_host(std::string_view in, bool opaque) {
  if (in.starts_with('[')) {
    if (!in.ends_with(']') || in.size() < 2) return std::nullopt;
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  if (opaque) {
    for (unsigned char c : in)
      if (forbidden_host_char(c)) return std::nullopt;
    // Opaque hosts keep their case and escape only controls and non-ASCII bytes, so "Ex%41" stays
    // as written.
    return encode(in, c0_set);
  }
  // Special hosts are percent-decoded before mapping, so "%41.com" becomes "a.com".
  auto ascii = domain_to_ascii(utf8_lossy(percent_decode(in)));
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii)
    if (forbidden_domain_char(c)) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

// The standard's basic URL parser, state by state (no state override: the program never sets
// parts of an address).
struct UrlParser {
  // Each state handles one byte, or kEof at the end, and picks the next state. "--p" makes the
  // next state see the same byte again.
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash,
    FileHost, PathStart, Path, OpaquePath, Query, Fragment,
  };

  static void shorten(Url& u) {
    if (u.scheme_ == "file" && u.segments_.size() == 1 && is_normalised_drive_letter(u.segments_[0])) return;
    if (!u.segments_.empty()) u.segments_.pop_back();
  }

  static std::optional<Url> parse(std::string_view raw, const Url* base) {
    // Surrounding C0 controls and blanks go, and so does every tab and line break inside.
    std::string text = utf8_lossy(raw);
    // Bytes up to 0x20 include the space and all C0 controls.
    size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
    std::string in;
    for (size_t i = b; i < e; ++i)
      if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') in += text[i];

    Url u;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_seen = false, inside_brackets = false, password_seen = false;
    // at gives kEof outside the input, including position -1, which the Scheme state uses to
    // restart.
    const auto size = static_cast<std::ptrdiff_t>(in.size());
    auto at = [&](std::ptrdiff_t i) { return i >= 0 && i < size ? static_cast<int>(static_cast<unsigned char>(in[static_cast<size_t>(i)])) : kEof; };
    auto rest = [&](std::ptrdiff_t i) { return i + 1 <= size ? std::string_view(in).substr(static_cast<size_t>(i + 1)) : std::string_view(); };
    auto from = [&](std::ptrdiff_t i) { return i <= size ? std::string_view(in).substr(static_cast<size_t>(i)) : std::string_view(); };
    bool special = false;

    for (std::ptrdiff_t p = 0;; ++p) {
      const int c = at(p);
      switch (state) {
        case State::SchemeStart:
          if (is_alpha(c)) {
            // The scheme is lowercased: "HTTP:" gives "http".
            buffer += lower(static_cast<char>(c));
            state = State::Scheme;
          } else {
            state = State::NoScheme;
            --p;
          }
          break;
        case State::Scheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer += lower(static_cast<char>(c));
          } else if (c == ':') {
            u.scheme_ = buffer;
            buffer.clear();
            special = is_special(u.scheme_);
            if (u.scheme_ == "file") {
              state = State::File;
            } else if (special && base && base->scheme_ == u.scheme_) {
              state = State::SpecialRelativeOrAuthority;
            } else if (special) {
              state = State::SpecialAuthoritySlashes;
            } else if (rest(p).starts_with('/')) {
              state = State::PathOrAuthority;
              ++p;
            } else {
              u.opaque_path_ = std::string();
              state = State::OpaquePath;
            }
          } else {
            buffer.clear();
            state = State::NoScheme;
            // The text is not a scheme after all, as with "abc" alone or "a b:". The buffer is
            // cleared and the parse restarts from index 0 (p = -1 before the loop's ++p) without a
            // scheme.
            p = -1;
          }
          break;
        case State::NoScheme:
          // With no base, or with an opaque-path base when the input is not just a fragment, there
          // is no URL. "#x" against "mailto:a" keeps the base's path and query and sets a new
          // fragment.
          if (!base || (base->opaque_path_ && c != '#')) return std::nullopt;
          if (base->opaque_path_) {
            u.scheme_ = base->scheme_;
            u.opaque_path_ = base->opaque_path_;
            u.query_ = base->query_;
            u.fragment_ = std::string();
            state = State::Fragment;
          } else {
            state = base->scheme_ != "file" ? State::Relative : State::File;
            --p;
          }
          special = is_special(base->scheme_);
          break;
        case State::SpecialRelativeOrAuthority:
          if (c == '/' && rest(p).starts_with('/')) {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++p;
          } else {
            state = State::Relative;
            --p;
          }
          break;
        case State::PathOrAuthority:
          if (c == '/') {
            state = State::Authority;
          } else {
            state = State::Path;
            --p;
          }
          break;
        case State::Relative:
          u.scheme_ = base->scheme_;
          special = is_special(u.scheme_);
          if (c == '/' || (special && c == '\\')) {
            state = State::RelativeSlash;
          } else {
            // A reference not starting with a slash inherits the base's authority, path and query.
            // Only "?" or "#" replaces them.
            u.username_ = base->username_;
            u.password_ = base->password_;
            u.record_host_ = base->record_host_;
            u.port_ = base->port_;
            u.segments_ = base->segments_;
            u.query_ = base->query_;
            if (c == '?') {
              u.query_ = std::string();
              state = State::Query;
            } else if (c == '#') {
              u.fragment_ = std::string();
              state = State::Fragment;
            } else if (c != kEof) {
              u.query_.reset();
              shorten(u);
              state = State::Path;
              --p;
            }
          }
          break;
        case State::RelativeSlash:
          if (special && (c == '/' || c == '\\')) {
            state = State::SpecialAuthorityIgnoreSlashes;
          } else if (c == '/') {
            state = State::Authority;
          } else {
            // A reference starting with one slash keeps the base's authority and replaces the
            // path.
            u.username_ = base->username_;
            u.password_ = base->password_;
            u.record_host_ = base->record_host_;
            u.port_ = base->port_;
            state = State::Path;
            --p;
          }
          break;
        case State::SpecialAuthoritySlashes:
          // Missing slashes are tolerated: "http:example.com" with no base still reaches the
          // authority and gets the host example.com.
          if (c == '/' && rest(p).starts_with('/')) {
            ++p;
          } else {
            --p;
          }
          state = State::SpecialAuthorityIgnoreSlashes;
          break;
        case State::SpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::Authority;
            --p;
          }
          break;
        case State::Authority:
          if (c == '@') {
            // Only the last '@' ends the user info. Earlier ones stay, escaped as "%40": "a@b@h"
            // gives the user "a%40b" and the host h.
            if (at_seen) buffer.insert(0, "%40");
            at_seen = true;
            for (unsigned char ch : buffer) {
              // The first colon separates user from password. Later colons are escaped by
              // userinfo_set.
              if (ch == ':' && !password_seen) {
                password_seen = true;
                continue;
              }
              encode_into(password_seen ? u.password_ : u.username_, ch, userinfo_set);
            }
            buffer.clear();
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (at_seen && buffer.empty()) return std::nullopt;
            // This rewinds to the first byte after the last '@' (or the authority's start), so
            // Host re-reads the host and port text.
            p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::Host;
          } else {
            buffer += static_cast<char>(c);
          }
          break;
        case State::Host:
          // A colon inside brackets belongs to an IPv6 address, not to a port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return std::nullopt;
            auto host = parse_host(buffer, !special);
            if (!host) return std::nullopt;
            u.record_host_ = std::move(*host);
            buffer.clear();
            state = State::Port;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            --p;
            if (special && buffer.empty()) return std::nullopt;
            auto host = parse_host(buffer, !special);
            if (!host) return std::nullopt;
            u.record_host_ = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
          }
          break;
        case State::Port:
          if (is_digit(c)) {
            buffer += static_cast<char>(c);
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (!buffer.empty()) {
              unsigned long port = 0;
              for (char d : buffer) {
                // The port is checked at each digit, so "99999" fails on reaching 99999 and long
                // runs cannot overflow.
                port = port * 10 + static_cast<unsigned long>(d - '0');
                if (port > 65535) return std::nullopt;
              }
              if (default_port(u.scheme_) == port)
                u.port_.reset();
              else
                u.port_ = static_cast<uint16_t>(port);
              buffer.clear();
            }
            state = State::PathStart;
            --p;
          } else {
            return std::nullopt;
          }
          break;
        case State::File:
          u.scheme_ = "file";
          special = true;
          u.record_host_ = std::string();
          if (c == '/' || c == '\\') {
            state = State::FileSlash;
          } else if (base && base->scheme_ == "file") {
            u.record_host_ = base->record_host_;
            u.segments_ = base->segments_;
            u.query_ = base->query_;
            if (c == '?') {
              u.query_ = std::string();
              state = State::Query;
            } else if (c == '#') {
              u.fragment_ = std::string();
              state = State::Fragment;
            } else if (c != kEof) {
              u.query_.reset();
              // A path that starts with a drive letter replaces the base path rather than
              // resolving against it.
              if (!starts_with_drive_letter(from(p)))
                shorten(u);
              else
                u.segments_.clear();
              state = State::Path;
              --p;
            }
          } else {
            state = State::Path;
            --p;
          }
          break;
        case State::FileSlash:
          if (c == '/' || c == '\\') {
            state = State::FileHost;
          } else {
            if (base && base->scheme_ == "file") {
              u.record_host_ = base->record_host_;
              if (!starts_with_drive_letter(from(p)) && !base->segments_.empty() &&
                  is_normalised_drive_letter(base->segments_[0]))
                u.segments_.push_back(base->segments_[0]);
            }
            state = State::Path;
            --p;
          }
          break;
        case State::FileHost:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p;
            if (is_drive_letter(buffer)) {
              state = State::Path;
            } else if (buffer.empty()) {
              u.record_host_ = std::string();
              state = State::PathStart;
            } else {
              auto host = parse_host(buffer, false);
              if (!host) return std::nullopt;
              if (*host == "localhost") host->clear();
              u.record_host_ = std::move(*host);
              buffer.clear();
              state = State::PathStart;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;
        case State::PathStart:
          if (special) {
            state = State::Path;
            if (c != '/' && c != '\\') --p;
          } else if (c == '?') {
            u.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            u.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            state = State::Path;
            if (c != '/') --p;
          }
          break;
        case State::Path:
          if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
            const bool slash = c == '/' || (special && c == '\\');
            if (is_double_dot(buffer)) {
              shorten(u);
              if (!slash) u.segments_.emplace_back();
            } else if (is_single_dot(buffer)) {
              if (!slash) u.segments_.emplace_back();
            } else {
              // In a file path, "C|" becomes "C:" when it is the first segment.
              if (u.scheme_ == "file" && u.segments_.empty() && is_drive_letter(buffer)) buffer[1] = ':';
              u.segments_.push_back(buffer);
            }
            buffer.clear();
            if (c == '?') {
              u.query_ = std::string();
              state = State::Query;
            } else if (c == '#') {
              u.fragment_ = std::string();
              state = State::Fragment;
            }
          } else {
            // '%' is not in the path set, so escapes pass unchanged and is_double_dot sees "%2e"
            // forms as typed.
            encode_into(buffer, static_cast<unsigned char>(c), path_set);
          }
          break;
        case State::OpaquePath:
          if (c == '?') {
            u.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            u.fragment_ = std::string();
            state = State::Fragment;
          } else if (c == ' ') {
            // A space right before '?' or '#' is written "%20". Other spaces stay: "a b?q" keeps
            // its space, while "a ?q" gives "a%20?q".
            int next = at(p + 1);
            *u.opaque_path_ += (next == '?' || next == '#') ? "%20" : " ";
          } else if (c != kEof) {
            encode_into(*u.opaque_path_, static_cast<unsigned char>(c), c0_set);
          }
          break;
        case State::Query:
          if (c == '#' || c == kEof) {
            *u.query_ += encode(buffer, special ? special_query_set : query_set);
            buffer.clear();
            if (c == '#') {
              u.fragment_ = std::string();
              state = State::Fragment;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;
        case State::Fragment:
          // The fragment runs to the end of the input. A later '#' is kept as is.
          if (c != kEof) encode_into(*u.fragment_, static_cast<unsigned char>(c), fragment_set);
          break;
      }
      // A state that stepped back at the end runs once more; otherwise the end ends the loop.
      if (p >= size) break;
    }
    // A host-only scheme has neither a port nor a user name (the engine refuses them).
    if (is_host_scheme(u.scheme_) &&
        (u.port_ || !u.username_.empty() || !u.password_.empty() || !u.record_host_ || u.record_host_->empty()))
      return std::nullopt;
    u.serialise();
    return u;
  }
};

void Url::serialise() {
  text_ = scheme_ + ':';
  if (record_host_) {
    text_ += "//";
    if (!username_.empty() || !password_.empty()) {
      text_ += username_;
      if (!password_.empty()) text_ += ':' + password_;
      text_ += '@';
    }
    text_ += *record_host_;
    if (port_) text_ += ':' + std::to_string(*port_);
  }
  if (opaque_path_) {
    path_ = *opaque_path_;
  } else {
    path_.clear();
    for (const auto& s : segments_) path_ += '/' + s;
    // Without a host, a path starting with an empty segment would read back as an authority. It is
    // written after "/.", as in "foo:/.//x".
    if (!record_host_ && segments_.size() > 1 && segments_[0].empty()) text_ += "/.";
  }
  text_ += path_;
  if (query_) text_ += '?' + *query_;
  if (fragment_) text_ += '#' + *fragment_;
  host_ = record_host_ ? *record_host_ : std::string();
  // host_ loses the IPv6 brackets: "[::1]" gives "::1". An empty host, as in most file URLs,
  // leaves has_host_ false.
  if (host_.size() >= 2 && host_.front() == '[') host_ = host_.substr(1, host_.size() - 2);
  has_host_ = !host_.empty();
  has_credentials_ = !username_.empty() || !password_.empty();
}

// After registration, parse treats the lowercased scheme as special and holds it to the host-only
// rule.
void Url::register_host_scheme(std::string_view scheme) {
  std::lock_guard lock(g_scheme_mutex);
  std::string s = ascii_lower(scheme);
  if (std::find(g_host_schemes.begin(), g_host_schemes.end(), s) == g_host_schemes.end())
    g_host_schemes.push_back(std::move(s));
}

std::optional<Url> Url::parse(std::string_view text) { return UrlParser::parse(text, nullptr); }

// This URL is the base: fields it does not replace are taken from it.
std::optional<Url> Url::join(std::string_view text) const { return UrlParser::parse(text, this); }

std::string Url::str() const { return text_; }

// '%' is not escaped, so escapes already in encoded_query pass through. nullopt removes the query,
// and "" leaves a bare "?".
Url Url::with_query(std::optional<std::string> encoded_query) const {
  Url u = *this;
  if (encoded_query)
    u.query_ = encode(*encoded_query, is_special(scheme_) ? special_query_set : query_set);
  else
    u.query_.reset();
  u.serialise();
  return u;
}

// Only letters, digits and "*-._" are kept. A space becomes '+' and every other byte becomes
// uppercase %XX: "a b&c" gives "a+b%26c".
std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

// Pieces are split on '&', and empty pieces are skipped. '+' becomes a space before percent
// decoding, so "%2B" stays a plus sign. "a=1&&b" gives (a, "1") and (b, "").
std::vector<std::pair<std::string, std::string>> form_decode_pairs(std::string_view query) {
  auto decode = [](std::string_view part) {
    std::string plus(part);
    for (char& c : plus)
      if (c == '+') c = ' ';
    return utf8_lossy(percent_decode(plus));
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t pos = 0;
  // The bound is pos <= size, so the piece after the last '&' is read. pos = size + 1 then ends
  // the loop.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(pos, amp - pos);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos)
        pairs.emplace_back(decode(piece), std::string());
      else
        pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
    pos = amp + 1;
  }
  return pairs;
}

std::optional<std::string> first_query_value(const Url& url, std::string_view name) {
  if (!url.query()) return std::nullopt;
  // Only the first pair with the name counts. A name without '=' matches with an empty value.
  for (auto& [k, v] : form_decode_pairs(*url.query()))
    if (k == name) return v;
  return std::nullopt;
}

}  // namespace vexo
