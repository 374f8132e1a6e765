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
  EXPECT_EQ(dots->host(), "bridge.vexo.invalid.");
  EXPECT_EQ(dots->port(), 8443);
  EXPECT_EQ(dots->path(), "/tts-play");
  EXPECT_EQ(Url::parse("https://a.b../")->host(), "a.b.");
  EXPECT_EQ(Url::parse("https://[::1]/x")->host(), "::1");  // IPv6 without brackets
  EXPECT_FALSE(Url::parse("/relative"));
  auto j = u->join("../x?y");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->str(), "https://panel.vexo.test/media/x?y");
}
