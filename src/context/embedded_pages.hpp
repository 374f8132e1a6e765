#pragma once
// The local pages, packed into the executable: brotli streams in a perfect-hash map keyed by
// "/" + file name, with the content-security hashes that go with them.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/page_hash.hpp"

namespace vexo::context {

enum class CspHashKind { Script, Style };

struct CspHash {
  CspHashKind kind;
  std::string_view value;  // "'sha256-<Base64>'"
};

using PageHashList = std::vector<CspHash>;

struct PackedPage {
  std::string_view key;                 // "/index.html"
  std::span<const unsigned char> packed;  // one brotli stream of the whole file
};

struct PageHashListEntry {
  std::string_view key;  // an HTML page's key
  std::span<const CspHash> hashes;
};

// What the local-page scheme answers with.
struct ServedPage {
  std::string body;
  std::string mime;
  std::optional<std::string> csp;  // the Content-Security-Policy value; HTML pages only
};

// Read-only references to data in the executable; cheap to copy, safe to share between threads.
class EmbeddedPages {
 public:
  EmbeddedPages(PerfectMap<PackedPage> pages, std::span<const CspHash> global_script_hashes,
                PerfectMap<PageHashListEntry> page_hash_lists)
      : pages_(pages), global_(global_script_hashes), page_lists_(page_hash_lists) {}

  // The store packed at build time from dist/.
  static EmbeddedPages compiled();

  // The unpacked file for an exact key; nullopt on a miss or a stream that does not decode.
  // Decodes anew on every call.
  std::optional<std::string> lookup_page(std::string_view key) const;

  // The global script hashes followed by the page's own list (nothing more for an unknown key).
  PageHashList page_hashes(std::string_view key) const;

  // Every entry, in slot order.
  std::span<const PackedPage> entries() const { return pages_.slots; }
  std::span<const CspHash> global_script_hashes() const { return global_; }

  // The answer to a request for `path` under the local-page host, with the configured policy.
  // Anything from "?" or "#" on is ignored, so a path with its query may be passed. nullopt
  // only when even index.html cannot be produced (the caller answers 500).
  std::optional<ServedPage> serve_local_page(std::string_view path) const;
  std::optional<ServedPage> serve_local_page(std::string_view path, std::string_view policy) const;

 private:
  PerfectMap<PackedPage> pages_;
  std::span<const CspHash> global_;
  PerfectMap<PageHashListEntry> page_lists_;
};

// `policy` with the script hashes added to script-src and the style hashes to style-src, each
// only when there is something to add and after adding 'self' where it is missing.
std::string page_content_security_policy(std::string_view policy, std::span<const CspHash> hashes);

// MIME type of a served body: HTML recognised by its first bytes, else the requested path's
// extension (text/html for an unknown one).
std::string mime_type_for(std::string_view requested_path, std::string_view body);

// `html` with <meta http-equiv="Content-Security-Policy" content="policy"> as the first element
// inside <head>, for engines that cannot send the policy as a response header. A document
// without a head start tag gets the element where the parser will open the head.
std::string insert_csp_meta(std::string_view html, std::string_view policy);

}  // namespace vexo::context
