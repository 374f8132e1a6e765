#include "common/url.hpp"

#include <QString>
#include <QUrl>

#include "common/text.hpp"

namespace vexo {

struct UrlBuilder {
  static std::optional<Url> build(QUrl q) {
    if (!q.isValid() || q.isRelative() || q.scheme().isEmpty()) return std::nullopt;
    Url u;
    u.scheme_ = q.scheme().toLower().toStdString();
    u.host_ = q.host(QUrl::FullyEncoded).toStdString();
    u.has_host_ = !u.host_.empty();
    int port = q.port(-1);
    if (port >= 0) {
      // The scheme's default port counts as none, as browsers serialise it.
      bool is_default = (u.scheme_ == "https" && port == 443) || (u.scheme_ == "http" && port == 80) ||
                        (u.scheme_ == "ws" && port == 80) || (u.scheme_ == "wss" && port == 443);
      if (is_default)
        q.setPort(-1);  // serialised without it, as browsers do
      else
        u.port_ = static_cast<uint16_t>(port);
    }
    u.text_ = q.toString(QUrl::FullyEncoded).toStdString();
    u.path_ = q.path(QUrl::FullyEncoded).toStdString();
    if (u.has_host_ && u.path_.empty() &&
        (u.scheme_ == "http" || u.scheme_ == "https" || u.scheme_ == "ws" || u.scheme_ == "wss"))
      u.path_.assign(1, '/');
    if (q.hasQuery()) u.query_ = q.query(QUrl::FullyEncoded).toStdString();
    if (q.hasFragment()) u.fragment_ = q.fragment(QUrl::FullyEncoded).toStdString();
    u.has_credentials_ = !q.userInfo().isEmpty();
    return u;
  }
};

namespace {
QUrl to_qurl(std::string_view text) {
  return QUrl(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::StrictMode);
}
}  // namespace

namespace {
// Browsers accept a host with several trailing dots ("a.b.."); the strict parser refuses the
// empty labels. Every host comparison ignores trailing dots, so keep just one.
std::string collapse_trailing_host_dots(std::string_view text) {
  std::string s(text);
  size_t start = s.find("://");
  if (start == std::string::npos) return s;
  start += 3;
  size_t end = s.find_first_of("/?#", start);
  if (end == std::string::npos) end = s.size();
  size_t host_start = s.rfind('@', end);
  host_start = (host_start == std::string::npos || host_start < start) ? start : host_start + 1;
  if (host_start < end && s[host_start] == '[') return s;  // IPv6 literal
  size_t host_end = s.find(':', host_start);
  if (host_end == std::string::npos || host_end > end) host_end = end;
  size_t dots = 0;
  while (dots < host_end - host_start && s[host_end - 1 - dots] == '.') ++dots;
  if (dots > 1) s.erase(host_end - dots + 1, dots - 1);
  return s;
}
}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  return UrlBuilder::build(to_qurl(collapse_trailing_host_dots(text)));
}

std::optional<Url> Url::join(std::string_view text) const {
  QUrl rel = to_qurl(text);
  if (!rel.isValid()) return std::nullopt;
  return UrlBuilder::build(to_qurl(text_).resolved(rel));
}

std::string Url::str() const { return text_; }

Url Url::with_query(std::optional<std::string> encoded_query) const {
  QUrl q = to_qurl(text_);
  if (encoded_query)
    q.setQuery(QString::fromStdString(*encoded_query), QUrl::StrictMode);
  else
    q.setQuery(QString());
  auto parsed = UrlBuilder::build(q);
  return parsed ? *parsed : *this;
}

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

std::vector<std::pair<std::string, std::string>> form_decode_pairs(std::string_view query) {
  auto decode = [](std::string_view part) {
    std::string plus(part);
    for (char& c : plus)
      if (c == '+') c = ' ';
    return utf8_lossy(percent_decode(plus));
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t pos = 0;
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
  for (auto& [k, v] : form_decode_pairs(*url.query()))
    if (k == name) return v;
  return std::nullopt;
}

}  // namespace vexo
