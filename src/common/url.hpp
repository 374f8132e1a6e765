#pragma once
// A parsed absolute address, and the form encoding that queries use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo {

// An address read as the URL standard (WHATWG) and the web engine read it: surrounding C0
// controls and blanks trimmed, tabs and line breaks dropped, backslashes taken as slashes in the
// special schemes, dot segments resolved, hosts mapped to ASCII (IPv4 number forms included),
// and percent escapes kept as written, so no decision sees a decoded path.
class Url {
 public:
  // Absolute addresses only; nullopt when the text does not parse.
  static std::optional<Url> parse(std::string_view text);
  // `text` resolved against this address (like a link in a page).
  std::optional<Url> join(std::string_view text) const;

  // A scheme registered with the web engine as having a host only (no port, no user name):
  // parsed like the special schemes, as the engine does. Call before the first parse.
  static void register_host_scheme(std::string_view scheme);

  const std::string& scheme() const { return scheme_; }  // lower case
  // Host as the parser gives it (lower case for domains; IPv6 without brackets); empty if none.
  const std::string& host() const { return host_; }
  bool has_host() const { return has_host_; }
  std::optional<uint16_t> port() const { return port_; }  // nullopt: none or the scheme default
  const std::string& path() const { return path_; }       // percent-encoded as in the address
  const std::optional<std::string>& query() const { return query_; }        // encoded, without '?'
  const std::optional<std::string>& fragment() const { return fragment_; }  // without '#'
  bool has_credentials() const { return has_credentials_; }

  // The whole address, serialised.
  std::string str() const;

  // Copy with the query replaced (nullopt removes it). The text is used as encoded.
  Url with_query(std::optional<std::string> encoded_query) const;

  bool operator==(const Url& other) const { return str() == other.str(); }

 private:
  friend struct UrlParser;
  void serialise();

  std::string text_;
  std::string scheme_, host_, path_;
  bool has_host_ = false, has_credentials_ = false;
  std::optional<uint16_t> port_;
  std::optional<std::string> query_, fragment_;
  // The parsed record behind the accessors.
  std::string username_, password_;
  std::optional<std::string> record_host_;  // serialised; IPv6 in brackets; null: no host
  std::vector<std::string> segments_;
  std::optional<std::string> opaque_path_;
};

// application/x-www-form-urlencoded serialisation of one value: blanks become "+", ASCII
// letters, digits and "*-._" stay, every other byte becomes %XX.
std::string form_encode(std::string_view value);
std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// Form-decodes a query: pairs split on "&" (empty pieces skipped), name and value split at the
// first "=", "+" read as a blank, percent escapes decoded, invalid UTF-8 replaced.
std::vector<std::pair<std::string, std::string>> form_decode_pairs(std::string_view query);

// The first value of `name` in the address's query, form-decoded.
std::optional<std::string> first_query_value(const Url& url, std::string_view name);

}  // namespace vexo
