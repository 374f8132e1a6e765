// vexo_pack_pages --dist DIR --out FILE --bridge-host HOST NAME...
//
// Packs the named local pages into one generated C++ source for the page store: every file as a
// brotli stream (quality 11, window 22) in a perfect-hash map keyed "/" + name, the SHA-256
// hashes of the scripts for the content-security policy, and a per-page hash list for each
// HTML page. HTML files get the bridge host put in place of __VEXO_BRIDGE_HOST__, since the
// status page links to it and cannot know the build's value otherwise.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "context/page_hash.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBridgePlaceholder = "__VEXO_BRIDGE_HOST__";
constexpr int kBrotliWindow = 22;

struct Page {
  std::string key;
  std::string text;
  std::string packed;
};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "vexo_pack_pages: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool valid_name(std::string_view name) {
  return !name.empty() && name.front() != '.' &&
         name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
             std::string_view::npos;
}

// Only a plain host name may go into the page's links.
bool valid_host(std::string_view host) {
  return !host.empty() &&
         host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
             std::string_view::npos;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The policy allows scripts from the page's origin only, and the pages carry no hashes of their
// own: an inline script or style element would silently not run, so refuse it here.
void check_no_inline_code(const std::string& name, const std::string& html) {
  const std::string text = lower(html);
  for (std::size_t at = text.find("<script"); at != std::string::npos; at = text.find("<script", at + 1)) {
    std::size_t end = text.find('>', at);
    if (end == std::string::npos || text.substr(at, end - at).find(" src=") == std::string::npos) {
      die(name + ": inline script");
    }
  }
  if (text.find("<style") != std::string::npos) die(name + ": inline style element");
}

std::string compress(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  if (size == 0) size = text.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, kBrotliWindow, BROTLI_MODE_TEXT, text.size(),
                             reinterpret_cast<const uint8_t*>(text.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    die("brotli compression failed");
  }
  out.resize(size);

  std::string check(text.size(), '\0');
  std::size_t decoded = check.size();
  if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const uint8_t*>(out.data()), &decoded,
                              reinterpret_cast<uint8_t*>(check.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != text.size() || check != text) {
    die("brotli round trip failed");
  }
  return out;
}

// 'sha256-<Base64>' over the text with CR LF and lone CR turned into LF.
std::string script_hash(const std::string& text) {
  std::string normalised;
  normalised.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalised += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalised += text[i];
    }
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(normalised.data()), normalised.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

uint64_t perfect_seed(const std::vector<std::string>& keys) {
  std::vector<std::string_view> views(keys.begin(), keys.end());
  auto seed = vexo::context::find_perfect_seed(views);
  if (!seed) die("no perfect hash seed found");
  return *seed;
}

// Entries reordered so that each sits in the slot its key hashes to.
template <class T, class KeyOf>
std::vector<const T*> in_slots(const std::vector<T>& items, uint64_t seed, KeyOf key_of) {
  std::vector<const T*> slots(items.size(), nullptr);
  for (const auto& item : items) {
    slots[vexo::context::page_key_slot(key_of(item), seed, items.size())] = &item;
  }
  return slots;
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) out << (i ? "\n    " : "    ");
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x,", static_cast<unsigned char>(bytes[i]));
    out << hex << (i % 16 == 15 || i + 1 == bytes.size() ? "" : " ");
  }
  out << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dist, out_path;
  std::string bridge_host;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--dist") {
      dist = value();
    } else if (arg == "--out") {
      out_path = value();
    } else if (arg == "--bridge-host") {
      bridge_host = value();
    } else {
      names.emplace_back(arg);
    }
  }
  if (dist.empty() || out_path.empty() || names.empty()) {
    die("usage: vexo_pack_pages --dist DIR --out FILE --bridge-host HOST NAME...");
  }
  if (!valid_host(bridge_host)) die("invalid bridge host \"" + bridge_host + "\"");
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) die("a page is named twice");
  if (!std::binary_search(names.begin(), names.end(), "index.html")) die("index.html is required");
  if (sodium_init() < 0) die("libsodium failed to initialise");

  std::vector<Page> pages;
  std::vector<std::string> script_hashes;  // names are sorted, so the scripts come in name order
  std::vector<std::string> html_keys;
  for (const auto& name : names) {
    if (!valid_name(name)) die("invalid page name \"" + name + "\"");
    Page page{"/" + name, read_file(dist / name), {}};
    if (name.ends_with(".html")) {
      page.text = replace_all(std::move(page.text), kBridgePlaceholder, bridge_host);
      check_no_inline_code(name, page.text);
      html_keys.push_back(page.key);
    }
    if (name.ends_with(".js")) script_hashes.push_back(script_hash(page.text));
    page.packed = compress(page.text);
    pages.push_back(std::move(page));
  }

  std::vector<std::string> page_keys;
  for (const auto& p : pages) page_keys.push_back(p.key);
  const uint64_t page_seed = perfect_seed(page_keys);
  const uint64_t list_seed = perfect_seed(html_keys);
  const auto page_slots = in_slots(pages, page_seed, [](const Page& p) -> std::string_view { return p.key; });
  const auto list_slots =
      in_slots(html_keys, list_seed, [](const std::string& k) -> std::string_view { return k; });

  std::ostringstream out;
  out << "// Generated by vexo_pack_pages from the local pages; do not edit.\n"
         "#include \"context/embedded_pages.hpp\"\n\n"
         "namespace vexo::context {\n\nnamespace {\n\n";
  std::size_t total_packed = 0, total_plain = 0;
  for (std::size_t i = 0; i < page_slots.size(); ++i) {
    const Page& p = *page_slots[i];
    total_packed += p.packed.size();
    total_plain += p.text.size();
    out << "// " << p.key << ": " << p.text.size() << " bytes, " << p.packed.size() << " packed\n"
        << "constexpr unsigned char kPacked" << i << "[] = {\n";
    write_bytes(out, p.packed);
    out << "};\n\n";
  }
  out << "// " << total_plain << " bytes in " << total_packed << " packed\n"
      << "constexpr PackedPage kPageSlots[] = {\n";
  for (std::size_t i = 0; i < page_slots.size(); ++i) {
    out << "    {\"" << page_slots[i]->key << "\", kPacked" << i << "},\n";
  }
  out << "};\n\n";
  if (!script_hashes.empty()) {
    out << "constexpr CspHash kGlobalScriptHashes[] = {\n";
    for (const auto& h : script_hashes) out << "    {CspHashKind::Script, \"" << h << "\"},\n";
    out << "};\n\n";
  }
  if (!list_slots.empty()) {
    out << "// The pages hold no inline code, so their own lists are empty.\n"
        << "constexpr PageHashListEntry kPageHashListSlots[] = {\n";
    for (const auto* key : list_slots) out << "    {\"" << *key << "\", {}},\n";
    out << "};\n\n";
  }
  out << "}  // namespace\n\n"
      << "EmbeddedPages EmbeddedPages::compiled() {\n"
      << "  return EmbeddedPages(PerfectMap<PackedPage>{" << page_seed << "ULL, kPageSlots},\n"
      << "                       " << (script_hashes.empty() ? "{}" : "kGlobalScriptHashes") << ",\n"
      << "                       PerfectMap<PageHashListEntry>{" << list_seed << "ULL, "
      << (list_slots.empty() ? "{}" : "kPageHashListSlots") << "});\n"
      << "}\n\n}  // namespace vexo::context\n";

  const fs::path tmp = out_path.string() + ".tmp";
  std::error_code ec;
  if (out_path.has_parent_path()) fs::create_directories(out_path.parent_path(), ec);
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.flush()) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, out_path, ec);
  if (ec) die("cannot write " + out_path.string() + ": " + ec.message());
  return 0;
}
