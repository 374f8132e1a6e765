#include <gtest/gtest.h>

#include "common/text.hpp"
#include "common/url.hpp"

using namespace vexo;

TEST(Text, TrimUnicodeAndHosts) {
  EXPECT_EQ(trim_unicode("  abc \t"), "abc");
  EXPECT_EQ(trim_unicode("\u00A0\u3000x y\u2029"), "x y");
  EXPECT_EQ(trim_unicode(" \n "), "");
  EXPECT_EQ(normalise_host("Panel.VEXO.test.."), "panel.vexo.test");
  EXPECT_EQ(normalise_host("ŁÓDŹ.PL."), "ŁÓdŹ.pl");  // only ASCII letters change
}

TEST(Text, Utf8Lossy) {
  EXPECT_EQ(utf8_lossy("zażółć"), "zażółć");
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one maximal subpart: one replacement.
  EXPECT_EQ(utf8_lossy("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
}

TEST(Url, FormEncodingRoundTripsPolishText) {
  const std::string detail = "Łączenie z bezpiecznym panelem VEXO…";
  std::string enc = form_encode(detail);
  EXPECT_EQ(enc.find(' '), std::string::npos);
  EXPECT_EQ(form_encode("a b*-._~"), "a+b*-._%7E");
  auto pairs = form_decode_pairs("state=offline&detail=" + enc + "&&x&a=1=2");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[1].second, detail);
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"x", ""}));
  EXPECT_EQ(pairs[3].second, "1=2");
  EXPECT_EQ(form_decode_pairs("v=%FF+%41")[0].second, "\xEF\xBF\xBD A");
}

TEST(Url, ParsesAndReplacesQuery) {
  auto u = Url::parse("https://Panel.Vexo.Test:443/media/tts/VE-1.mp3?x=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->host(), "panel.vexo.test");
  EXPECT_FALSE(u->port());
  EXPECT_EQ(u->path(), "/media/tts/VE-1.mp3");
  EXPECT_EQ(u->query(), "x=1");
  EXPECT_EQ(u->fragment(), "f");
  auto v = u->with_query("a=%C5%81+b");
  EXPECT_EQ(v.str(), "https://panel.vexo.test/media/tts/VE-1.mp3?a=%C5%81+b#f");
  EXPECT_EQ(first_query_value(v, "a"), "Ł b");
  EXPECT_FALSE(Url::parse("not a url"));
  // Several trailing dots in a host, as browsers accept them.
  auto dots = Url::parse("https://user@Bridge.Vexo.Invalid...:8443/tts-play?x=1");
  ASSERT_TRUE(dots);
  EXPECT_EQ(dots->host(), "bridge.vexo.invalid...");
  EXPECT_EQ(dots->port(), 8443);
  EXPECT_EQ(dots->path(), "/tts-play");
  EXPECT_TRUE(dots->has_credentials());
  EXPECT_EQ(Url::parse("https://[::1]/x")->host(), "::1");  // IPv6 without brackets
  EXPECT_FALSE(Url::parse("/relative"));
  auto j = u->join("../x?y");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->str(), "https://panel.vexo.test/media/x?y");
}

// Parsed forms from the URL standard's rules (the decisions built on them are tabled with the
// router). nullopt: the address does not parse.
TEST(Url, ParsesAsTheStandardDoes) {
  Url::register_host_scheme("vexo");
  struct Case {
    std::string input;
    std::optional<std::string> parsed;
  } cases[] = {
      // Surrounding C0 controls and blanks trimmed; tabs and line breaks dropped anywhere.
      {"\x01 \thttps://a.test/x \n\x1F", "https://a.test/x"},
      {"ht\ntps://a.te\tst/p\ra", "https://a.test/pa"},
      // Backslashes are slashes in the special schemes only.
      {"https:\\\\a.test\\b\\c", "https://a.test/b/c"},
      {"foo://a.test/b\\c", "foo://a.test/b\\c"},
      // Dot segments, also percent-encoded ones; other escapes stay as written.
      {"https://a.test/a/./b/../c/%2E%2e/d", "https://a.test/a/d"},
      {"https://a.test/%74ts/%2D?%41#%42", "https://a.test/%74ts/%2D?%41#%42"},
      // Raw characters in queries stay; the path and fragment encode theirs.
      {"https://a.test/{x}?q=a|b^c{d}'", "https://a.test/%7Bx%7D?q=a|b^c{d}%27"},
      {"https://a.test/ #a b`", "https://a.test/%20#a%20b%60"},
      // Hosts: case, IDNA, IPv4 number forms, IPv6.
      {"HTTPS://EXAMPLE.Test:443", "https://example.test/"},
      {"https://b\xC3\xBC" "cher.test/", "https://xn--bcher-kva.test/"},
      {"https://%41.test/", "https://a.test/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.01/", "http://127.0.0.1/"},
      {"http://256.0.0.1/", std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt},
      {"https://[0:0::1]:8443/", "https://[::1]:8443/"},
      {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/"},
      {"https://a b.test/", std::nullopt},
      {"https://a|b.test/", std::nullopt},
      {"https://xn--a.test/", std::nullopt},
      {"https://a.test:65536/", std::nullopt},
      {"https://a.test:0443/", "https://a.test/"},
      {"https://@a.test/", "https://a.test/"},
      {"https://u@/x", std::nullopt},
      {"https://u:p w@a.test/", "https://u:p%20w@a.test/"},
      // about:, other schemes, and the program's own scheme (host only, like the engine).
      {"about:blank", "about:blank"},
      {"ABOUT:srcdoc", "about:srcdoc"},
      {"steam://run/1234", "steam://run/1234"},
      {"data:text/html,<p>x", "data:text/html,<p>x"},
      {"vexo://LOCALHOST./index.html", "vexo://localhost./index.html"},
      {"vexo:\\\\localhost\\x", "vexo://localhost/x"},
      {"vexo://localhost:8080/", std::nullopt},
      {"vexo://user@localhost/", std::nullopt},
      {"/relative", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = Url::parse(c.input);
    EXPECT_EQ(u ? std::optional(u->str()) : std::nullopt, c.parsed);
  }
  auto base = *Url::parse("https://a.test/x/y?q#f");
  struct Rel {
    std::string input, joined;
  } rels[] = {{"../z", "https://a.test/z"},     {"?n", "https://a.test/x/y?n"},
              {"#g", "https://a.test/x/y?q#g"}, {"\\\\b.test\\p", "https://b.test/p"},
              {"", "https://a.test/x/y?q"},     {" /p ", "https://a.test/p"}};
  for (const auto& r : rels) EXPECT_EQ(base.join(r.input)->str(), r.joined) << r.input;
}
