#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "context/compiled_config.hpp"
#include "context/embedded_pages.hpp"

namespace vexo::context {
namespace {

const std::vector<std::string> kPageNames = {"index.html", "shell.js", "shell.css",
                                             "about.html", "about.js", "about.css",
                                             "obs.html",   "obs.js",   "obs.css"};

std::string read_dist(const std::string& name) {
  std::ifstream in(std::string(VEXO_DIST_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the store should hold for a file: HTML pages get the build's bridge host.
std::string expected_content(const std::string& name) {
  std::string text = read_dist(name);
  if (!name.ends_with(".html")) return text;
  const std::string placeholder = "__VEXO_BRIDGE_HOST__";
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder)) {
    text.replace(at, placeholder.size(), VEXO_PACKED_BRIDGE_HOST);
  }
  return text;
}

// The script hash computed with OpenSSL, not with what the packer uses.
std::string openssl_script_hash(const std::string& name) {
  std::string text = read_dist(name), normalised;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      normalised += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalised += text[i];
    }
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(normalised.data()), normalised.size(), digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

std::string expected_html_policy() {
  return std::string(kContentSecurityPolicy) + " " + openssl_script_hash("about.js") + " " +
         openssl_script_hash("obs.js") + " " + openssl_script_hash("shell.js");
}

std::string brotli(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// A store of our own making, to feed the lookup streams the packer never writes.
struct CustomStore {
  std::vector<std::string> keys, packed;
  std::vector<PackedPage> slots;
  std::vector<CspHash> hashes;
  std::vector<PageHashListEntry> no_lists;

  EmbeddedPages build() {
    std::vector<std::string_view> views(keys.begin(), keys.end());
    const uint64_t seed = *find_perfect_seed(views);
    slots.assign(keys.size(), {});
    for (std::size_t i = 0; i < keys.size(); ++i) {
      slots[page_key_slot(keys[i], seed, keys.size())] = {keys[i], bytes_of(packed[i])};
    }
    return EmbeddedPages({seed, slots}, hashes, {0, no_lists});
  }
};

TEST(EmbeddedPages, HoldsEveryDistFileUnchanged) {
  const auto store = EmbeddedPages::compiled();
  ASSERT_EQ(store.entries().size(), kPageNames.size());
  for (const auto& name : kPageNames) {
    SCOPED_TRACE(name);
    auto body = store.lookup_page("/" + name);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, expected_content(name));
  }
  // The map is walked in slot order and every listed key finds itself.
  for (const auto& entry : store.entries()) EXPECT_TRUE(store.lookup_page(entry.key)) << entry.key;
  EXPECT_EQ(store.lookup_page("index.html"), std::nullopt);   // keys carry the leading "/"
  EXPECT_EQ(store.lookup_page("/INDEX.HTML"), std::nullopt);  // and compare with case
  EXPECT_EQ(store.lookup_page(""), std::nullopt);
  EXPECT_EQ(expected_content("index.html").find("__VEXO_"), std::string::npos);
}

TEST(EmbeddedPages, FilesKeepTheirStoredForm) {
  for (const auto& name : kPageNames) {
    SCOPED_TRACE(name);
    const std::string text = read_dist(name);
    if (name.ends_with(".html")) {
      EXPECT_EQ(text.find('\r'), std::string::npos);
      EXPECT_TRUE(text.starts_with("<!DOCTYPE html><html lang=\"pl\"><head>\n"));
      EXPECT_TRUE(text.ends_with("\n</body></html>"));
      const std::string stem = name == "index.html" ? "shell" : name.substr(0, name.find('.'));
      EXPECT_NE(text.find("<link rel=\"stylesheet\" href=\"" + stem + ".css\">"), std::string::npos);
      EXPECT_NE(text.find("<script src=\"" + stem + ".js\" defer=\"\"></script>"), std::string::npos);
      // No inline code: every script element loads a file, no style element or attribute.
      std::size_t scripts = 0;
      for (auto at = text.find("<script"); at != std::string::npos; at = text.find("<script", at + 1)) {
        ++scripts;
        EXPECT_TRUE(text.compare(at, 13, "<script src=\"") == 0) << text.substr(at, 40);
      }
      EXPECT_EQ(scripts, 1U);
      EXPECT_EQ(text.find("<style"), std::string::npos);
      EXPECT_EQ(text.find(" style="), std::string::npos);
    } else {
      ASSERT_TRUE(text.ends_with("\r\n"));
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
          ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
        }
        if (text[i] == '\r') {
          ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "lone CR at " << i;
        }
      }
    }
  }
}

TEST(EmbeddedPages, ScriptHashesMatchTheScripts) {
  const auto store = EmbeddedPages::compiled();
  const std::vector<std::string> expected = {openssl_script_hash("about.js"), openssl_script_hash("obs.js"),
                                             openssl_script_hash("shell.js")};
  auto global = store.global_script_hashes();
  ASSERT_EQ(global.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(global[i].kind, CspHashKind::Script);
    EXPECT_EQ(global[i].value, expected[i]);
    EXPECT_EQ(global[i].value.size(), 53U);
  }
  // A page's query adds its own (empty) list; an unknown key adds nothing.
  for (const char* key : {"/index.html", "/obs.html", "/about.html", "/nope.html", "/shell.js"}) {
    auto hashes = store.page_hashes(key);
    ASSERT_EQ(hashes.size(), 3U) << key;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(hashes[i].value, expected[i]) << key;
  }
}

TEST(EmbeddedPages, ServesRequestsByTheFallbackRules) {
  struct Case {
    const char* path;
    const char* file;  // what is served
    const char* mime;
  };
  const Case cases[] = {
      {"", "index.html", "text/html"},
      {"/", "index.html", "text/html"},
      {"/index.html?state=offline&detail=x&version=2.0.7", "index.html", "text/html"},
      {"/index.html#top", "index.html", "text/html"},
      {"/obs", "obs.html", "text/html"},
      {"/obs/", "obs.html", "text/html"},
      {"/obs%2Ehtml", "obs.html", "text/html"},
      {"/about", "about.html", "text/html"},
      {"/missing.png", "index.html", "text/html"},
      {"/Index.html", "index.html", "text/html"},
      {"/%FF%FE", "index.html", "text/html"},
      {"/..%2Fobs.html", "index.html", "text/html"},
      {"/shell.js", "shell.js", "text/javascript"},
      {"/shell.js?v=1", "shell.js", "text/javascript"},
      {"/about.js/", "about.js", "text/javascript"},
      {"/shell.css", "shell.css", "text/css"},
      {"/obs.css", "obs.css", "text/css"},
      {"/obs.js", "obs.js", "text/javascript"},
  };
  const auto store = EmbeddedPages::compiled();
  const std::string html_policy = expected_html_policy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = store.serve_local_page(c.path);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->body, expected_content(c.file));
    EXPECT_EQ(served->mime, c.mime);
    if (std::string(c.file).ends_with(".html")) {
      EXPECT_EQ(served->csp, html_policy);
    } else {
      EXPECT_EQ(served->csp, std::nullopt);
    }
  }
  // Scripts go out byte for byte, CR LF included.
  EXPECT_NE(store.serve_local_page("/shell.js")->body.find("\r\n"), std::string::npos);
}

TEST(EmbeddedPages, AboutPolicyCarriesSelfAndTheThreeHashesInOrder) {
  auto csp = EmbeddedPages::compiled().serve_local_page("/about.html")->csp.value();
  std::vector<std::string> directives;
  std::string script_src, style_src;
  for (std::size_t start = 0; start <= csp.size();) {
    auto end = std::min(csp.find(';', start), csp.size());
    std::string d = csp.substr(start, end - start);
    d.erase(0, d.find_first_not_of(' '));
    if (d.starts_with("script-src ")) script_src = d;
    if (d.starts_with("style-src ")) style_src = d;
    start = end + 1;
  }
  EXPECT_EQ(script_src, "script-src 'self' " + openssl_script_hash("about.js") + " " +
                            openssl_script_hash("obs.js") + " " + openssl_script_hash("shell.js"));
  EXPECT_EQ(style_src, "style-src 'self' 'unsafe-inline'");
}

TEST(EmbeddedPages, PolicyGainsHashesOnlyWhereThereAreSome) {
  const CspHash script{CspHashKind::Script, "'sha256-s'"};
  const CspHash style{CspHashKind::Style, "'sha256-c'"};
  struct Case {
    std::string policy;
    std::vector<CspHash> hashes;
    std::string expected;
  };
  const Case cases[] = {
      {std::string(kContentSecurityPolicy), {}, std::string(kContentSecurityPolicy)},
      {"default-src 'self'; script-src 'self'", {script},
       "default-src 'self'; script-src 'self' 'sha256-s'"},
      {"script-src https://x.test", {script}, "script-src https://x.test 'self' 'sha256-s'"},
      {"script-src 'SELF'", {script}, "script-src 'SELF' 'sha256-s'"},
      {"default-src 'self'", {script}, "default-src 'self'; script-src 'self' 'sha256-s'"},
      {"style-src 'self' 'unsafe-inline';;  script-src 'self' ", {style, script},
       "style-src 'self' 'unsafe-inline' 'sha256-c'; script-src 'self' 'sha256-s'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.policy);
    EXPECT_EQ(page_content_security_policy(c.policy, c.hashes), c.expected);
  }
}

TEST(EmbeddedPages, MimeFromContentThenRequestedExtension) {
  struct Case {
    const char* path;
    const char* body;
    const char* mime;
  };
  const Case cases[] = {
      {"missing.png", "<!DOCTYPE html><html>", "text/html"},
      {"x.js", "\n  <HTML lang=pl>", "text/html"},
      {"x.js", "<!-- note -->", "text/html"},
      {"x.js", "<html", "text/javascript"},  // no tag-ending byte: not recognised
      {"x.js", "(function () {})();", "text/javascript"},
      {"dir/X.CSS", "body {}", "text/css"},
      {"x.html", "plain", "text/html"},
      {"x.png", "\x89PNG", "image/png"},
      {"x.weird", "plain", "text/html"},
      {"no-extension", "plain", "text/html"},
      {"dir.v2/file", "plain", "text/html"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mime_type_for(c.path, c.body), c.mime) << c.path << " / " << c.body;
  }
}

TEST(EmbeddedPages, BrokenStreamsCountAsMisses) {
  const std::string page = "<!DOCTYPE html><html><head></head><body>ok</body></html>";
  const std::string good = brotli(page);
  // Incompressible and larger than a few decoding chunks on both sides.
  std::string noise(20000, '\0');
  std::mt19937 rng(7);
  std::generate(noise.begin(), noise.end(), [&] { return static_cast<char>(rng()); });

  CustomStore custom;
  custom.keys = {"/index.html", "/good.html", "/noise.bin", "/truncated.html", "/trailing.html", "/empty.html"};
  custom.packed = {"not a brotli stream at all", good, brotli(noise), good.substr(0, good.size() - 3),
                   good + "xx", ""};
  custom.hashes = {{CspHashKind::Style, "'sha256-c'"}};
  const auto store = custom.build();

  EXPECT_EQ(store.lookup_page("/index.html"), std::nullopt);
  EXPECT_EQ(store.lookup_page("/good.html"), page);
  EXPECT_EQ(store.lookup_page("/noise.bin"), noise);
  EXPECT_EQ(store.lookup_page("/truncated.html"), std::nullopt);
  EXPECT_EQ(store.lookup_page("/trailing.html"), std::nullopt);
  EXPECT_EQ(store.lookup_page("/empty.html"), std::nullopt);

  // A hit is served; when even index.html does not decode, there is nothing to answer with.
  auto served = store.serve_local_page("/good");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->csp, "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' "
                         "'sha256-c'; script-src 'self'");
  EXPECT_FALSE(store.serve_local_page("/truncated.html").has_value());
  EXPECT_FALSE(store.serve_local_page("/").has_value());
}

TEST(CspMeta, GoesFirstIntoTheHead) {
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"P\">";
  struct Case {
    std::string html;
    std::string expected;
  };
  const Case cases[] = {
      {"<!DOCTYPE html><html lang=\"pl\"><head>\n<meta charset=\"utf-8\">",
       "<!DOCTYPE html><html lang=\"pl\"><head>" + meta + "\n<meta charset=\"utf-8\">"},
      {"<HTML><HEAD data-x=\"a>b\"><title>t</title>", "<HTML><HEAD data-x=\"a>b\">" + meta + "<title>t</title>"},
      {"<!-- <head> --><!doctype html><html><head><title>",
       "<!-- <head> --><!doctype html><html><head>" + meta + "<title>"},
      // No head start tag: where the parser opens the head by itself.
      {"<!DOCTYPE html><html><header>x</header>", "<!DOCTYPE html><html>" + meta + "<header>x</header>"},
      {"<!DOCTYPE html><title>t</title>", "<!DOCTYPE html>" + meta + "<title>t</title>"},
      {"just text", meta + "just text"},
      {"\xEF\xBB\xBFtext", "\xEF\xBB\xBF" + meta + "text"},
      {"", meta},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(insert_csp_meta(c.html, "P"), c.expected) << c.html;
  }
  EXPECT_EQ(insert_csp_meta("<head>", "a \"b\" & <c>"),
            "<head><meta http-equiv=\"Content-Security-Policy\" content=\"a &quot;b&quot; &amp; &lt;c&gt;\">");
}

TEST(CspMeta, ServedStatusPageCarriesItsPolicy) {
  auto served = EmbeddedPages::compiled().serve_local_page("/").value();
  const std::string with_meta = insert_csp_meta(served.body, *served.csp);
  const std::string first_line = "<!DOCTYPE html><html lang=\"pl\"><head>";
  ASSERT_TRUE(with_meta.starts_with(first_line + "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                                    *served.csp + "\">\n"));
  EXPECT_EQ(with_meta.substr(with_meta.find("\">\n") + 2), served.body.substr(first_line.size()));
}

}  // namespace
}  // namespace vexo::context
