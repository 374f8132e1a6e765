/*
 * Serves the pages packed into the executable and builds the Content-Security-Policy text that
 * goes with them. A request path from serve_local_page is normalised and tried against a short
 * list of candidate keys. Each key is looked up in the perfect-hash map, and its brotli stream is
 * decoded by lookup_page. The body's MIME type comes from sniffing its bytes or from its
 * extension. HTML pages also get a policy, made by adding their script and style hashes to the
 * configured one. insert_csp_meta is a separate step, for engines that need the policy inside the
 * document rather than as a header.
 */
#include "context/embedded_pages.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "common/text.hpp"
#include "context/compiled_config.hpp"

namespace vexo::context {

namespace {

// Input slice size and output buffer size for the streaming decoder, so memory stays fixed however
// large the packed page is.
constexpr std::size_t kChunk = 4096;

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(std::string_view text, std::size_t at, std::string_view prefix) {
  // Comparing the remaining length, with `at` capped at the size, avoids unsigned underflow when
  // `at` is past the end. In that case the remaining length is zero and any non-empty prefix
  // fails.
  if (text.size() - std::min(at, text.size()) < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[at + i]) != lower(prefix[i])) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Index just past the ">" that closes the tag opened at `at`, skipping quoted attribute values.
std::size_t tag_end(std::string_view html, std::size_t at) {
  // Holds the opening quote character while inside a quoted value, so a ">" inside `title="a>b"`
  // does not end the tag.
  char quote = 0;
  for (std::size_t i = at + 1; i < html.size(); ++i) {
    char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// "<name" followed by white space, "/" or ">".
bool is_start_tag(std::string_view html, std::size_t at, std::string_view name) {
  if (!starts_with_ci(html, at, std::string("<").append(name))) return false;
  std::size_t next = at + 1 + name.size();
  // A name alone at the very end of the text does not count, because a terminator character must
  // follow it: "<htmlx" and "<html" at end of input both fail.
  return next < html.size() && (is_ascii_space(html[next]) || html[next] == '/' || html[next] == '>');
}

std::string escape_attribute(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Adds `sources` to the directive `name`, with 'self' first when the directive lacks it.
void add_sources(std::vector<std::string>& directives, std::string_view name,
                 const std::vector<std::string_view>& sources) {
  if (sources.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(), [&](const std::string& d) {
    // A directive's name is its first word, compared after lowercasing, so "Script-Src 'none'" is
    // found under "script-src".
    std::string_view head = std::string_view(d).substr(0, d.find_first_of(" \t\n\r\f"));
    return ascii_lower(head) == name;
  });
  if (it == directives.end()) {
    directives.emplace_back(name);
    it = std::prev(directives.end());
  }
  bool has_self = false;
  std::string_view rest = std::string_view(*it);
  // Scans every whitespace-separated token, including the directive name, for a case-insensitive
  // 'self'.
  while (!rest.empty()) {
    rest = trim_ascii(rest);
    auto end = std::min(rest.size(), rest.find_first_of(" \t\n\r\f"));
    if (ascii_lower(rest.substr(0, end)) == "'self'") has_self = true;
    rest.remove_prefix(end);
  }
  // For example, "script-src https:" with one hash becomes "script-src https: 'self' 'sha256-…'".
  if (!has_self) it->append(" 'self'");
  for (auto source : sources) it->append(" ").append(source);
}

}  // namespace

std::optional<std::string> EmbeddedPages::lookup_page(std::string_view key) const {
  const PackedPage* entry = pages_.find(key);
  if (!entry) return std::nullopt;

  // A decoder is created on each lookup and freed by the unique_ptr on every return path.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  const auto packed = entry->packed;
  std::string out;
  out.reserve(packed.size());
  std::array<uint8_t, kChunk> buffer;
  std::size_t offset = 0;
  for (;;) {
    // Feeds at most kChunk bytes at a time. A 10000-byte stream is offered as 4096, 4096, then
    // 1808 bytes, less whatever the decoder already consumed.
    std::size_t available_in = std::min(kChunk, packed.size() - offset);
    const std::size_t chunk = available_in;
    const uint8_t* next_in = packed.data() + offset;
    BrotliDecoderResult result;
    do {
      std::size_t available_out = buffer.size();
      uint8_t* next_out = buffer.data();
      result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                             &next_out, nullptr);
      // available_out is what is left of the buffer, so the appended length is the bytes written
      // in this call.
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Advances only by the bytes the decoder actually consumed from this chunk.
    offset += chunk - available_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the entry is not what was packed.
      if (offset != packed.size()) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // The decoder still wants input, but there is none left.
    if (offset == packed.size()) return std::nullopt;  // truncated stream
  }
}

PageHashList EmbeddedPages::page_hashes(std::string_view key) const {
  PageHashList out(global_.begin(), global_.end());
  if (const PageHashListEntry* entry = page_lists_.find(key)) {
    out.insert(out.end(), entry->hashes.begin(), entry->hashes.end());
  }
  return out;
}

std::optional<ServedPage> EmbeddedPages::serve_local_page(std::string_view path) const {
  return serve_local_page(path, kContentSecurityPolicy);
}

std::optional<ServedPage> EmbeddedPages::serve_local_page(std::string_view path,
                                                          std::string_view policy) const {
  // Drops the query and fragment, and then one trailing slash, so "/docs/?x=1" becomes "/docs".
  path = path.substr(0, path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  // The path is decoded before lookup, so "%2Fa" and "/a" name the same key. The empty path and
  // "/" both become index.html.
  std::string requested = utf8_lossy(percent_decode(path));
  if (requested.empty()) {
    requested = "index.html";
  } else if (requested.front() == '/') {
    requested.erase(0, 1);
  }

  const std::string base = "/" + requested;
  // For "docs" the keys tried are "/docs", "/docs.html", "/docs/index.html", and finally
  // "/index.html". An unknown path therefore gets the index page unless that page too fails to
  // decode.
  const std::array<std::string, 4> candidates = {base, base + ".html", base + "/index.html",
                                                 std::string("/index.html")};
  for (const auto& key : candidates) {
    auto body = lookup_page(key);
    if (!body) continue;
    ServedPage page;
    // The type is judged from the requested name, not the matched key. For example, "settings"
    // served from "/index.html" is sniffed as HTML, and with no extension it would be text/html
    // anyway.
    page.mime = mime_type_for(requested, *body);
    if (key.ends_with(".html")) {
      // The hashes come from the key actually served, so a fallback page carries its own hashes.
      page.csp = page_content_security_policy(policy, page_hashes(key));
    }
    page.body = std::move(*body);
    return page;
  }
  return std::nullopt;
}

std::string page_content_security_policy(std::string_view policy, std::span<const CspHash> hashes) {
  std::vector<std::string_view> scripts, styles;
  for (const auto& hash : hashes) {
    (hash.kind == CspHashKind::Script ? scripts : styles).push_back(hash.value);
  }

  std::vector<std::string> directives;
  std::string_view rest = policy;
  while (!rest.empty()) {
    // Splits on ";" and trims each part. Empty parts such as the one after a trailing ";" are
    // dropped, and the output is rejoined with "; ".
    auto end = std::min(rest.size(), rest.find(';'));
    auto directive = trim_ascii(rest.substr(0, end));
    if (!directive.empty()) directives.emplace_back(directive);
    rest.remove_prefix(std::min(rest.size(), end + 1));
  }
  // A directive is created at the end of the list when the policy lacks it. For example,
  // "default-src 'self'" plus one script hash gives "default-src 'self'; script-src 'self'
  // 'sha256-…'".
  add_sources(directives, "script-src", scripts);
  add_sources(directives, "style-src", styles);

  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::string mime_type_for(std::string_view requested_path, std::string_view body) {
  // HTML recognised by its first bytes, as browsers sniff unknown content.
  static constexpr std::array<std::string_view, 17> kHtmlStarts = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR",   "<P",   "<!--"};
  std::size_t start = 0;
  while (start < body.size() && is_ascii_space(body[start])) ++start;
  // Matching ignores case. The pattern must be followed by a space or ">" that lies inside the
  // body, so "<b>" matches but "<body" at the very end of the body does not.
  for (auto pattern : kHtmlStarts) {
    std::size_t next = start + pattern.size();
    if (starts_with_ci(body, start, pattern) && next < body.size() &&
        (body[next] == ' ' || body[next] == '>')) {
      return "text/html";
    }
  }

  // When there is no "/", rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
  std::string_view name = requested_path.substr(requested_path.rfind('/') + 1);
  auto dot = name.rfind('.');
  // Extensionless names, such as routes served from the index fallback, are treated as HTML.
  if (dot == std::string_view::npos) return "text/html";
  const std::string ext = ascii_lower(name.substr(dot + 1));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes = {{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/vnd.microsoft.icon"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
  }};
  for (auto [known, type] : kTypes) {
    if (ext == known) return std::string(type);
  }
  return "text/html";
}

std::string insert_csp_meta(std::string_view html, std::string_view policy) {
  // Where the head opens: after <head ...>; without one, after <html ...> or the doctype, which
  // is where the parser opens the head implicitly.
  std::size_t insert_at = 0;
  // A UTF-8 byte order mark must stay first, so the meta element can go no earlier than after it.
  if (html.starts_with("\xEF\xBB\xBF")) insert_at = 3;
  std::size_t pos = 0;
  bool found_head = false;
  while (!found_head) {
    pos = html.find('<', pos);
    if (pos == std::string_view::npos) break;
    // Comments before the head are stepped over whole. An unclosed comment stops the scan with the
    // last insertion point kept.
    if (html.compare(pos, 4, "<!--") == 0) {
      auto close = html.find("-->", pos + 4);
      if (close == std::string_view::npos) break;
      pos = close + 3;
      continue;
    }
    const bool doctype = starts_with_ci(html, pos, "<!doctype");
    const bool html_tag = is_start_tag(html, pos, "html");
    const bool head_tag = is_start_tag(html, pos, "head");
    // find('<') jumps over any text between tags.
    if (!doctype && !html_tag && !head_tag) break;  // any other tag: the head is already implied
    auto end = tag_end(html, pos);
    if (end == std::string_view::npos) break;
    // Each doctype, html, or head tag moves the insertion point to just after it. Stopping at a
    // head tag means a later html tag is never considered.
    insert_at = end;
    found_head = head_tag;
    pos = end;
  }

  std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  meta += escape_attribute(policy);
  meta += "\">";
  std::string out;
  out.reserve(html.size() + meta.size());
  out.append(html.substr(0, insert_at));
  out.append(meta);
  out.append(html.substr(insert_at));
  return out;
}

}  // namespace vexo::context
