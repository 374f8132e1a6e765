// The updater component: minisign checks against vectors made by the minisign tool itself, the
// endpoint and release format, and the requests against a local HTTPS release server.
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "common/http_route.hpp"
#include "platform/minisign.hpp"
#include "platform/updater.hpp"
#include "support/https_panel.hpp"
#include "support/minisign_signer.hpp"
#include "support/small_stack.hpp"

using namespace vexo;
using namespace vexo::platform;
using vexo::testing::HttpsPanel;
using vexo::testing::MinisignSigner;
using vexo::testing::PanelRequest;
using vexo::testing::PanelResponse;
using vexo::testing::read_test_file;

namespace {

// The libcurl option that libcurl refuses in this test program, as an older or smaller libcurl
// refuses one it does not have; -1: none.
std::atomic<int> g_refused_curl_option{-1};

// The key file is taken as valid here; PublicKeyForms checks that it parses.
MinisignPublicKey test_key() { return *parse_minisign_public_key(read_test_file("test_key.pub.b64")); }

// The signature file with its trusted comment (line 3) replaced.
std::string with_comment(const std::string& sig, const std::string& comment) {
  size_t start = sig.find("trusted comment: ", sig.find('\n'));
  size_t end = sig.find('\n', start);
  return sig.substr(0, start) + "trusted comment: " + comment + sig.substr(end);
}

}  // namespace

// Stands in front of libcurl's own in this program, to refuse g_refused_curl_option.
extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  using Real = CURLcode (*)(CURL*, CURLoption, ...);
  // RTLD_NEXT finds the next definition of the symbol after this one, which is libcurl's own; the
  // pointer is looked up once, on the first call.
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "curl_easy_setopt"));
  // Returning CURLE_UNKNOWN_OPTION without forwarding makes libcurl behave as one that lacks the
  // option.
  if (static_cast<int>(option) == g_refused_curl_option.load()) return CURLE_UNKNOWN_OPTION;
  va_list args;
  va_start(args, option);
  CURLcode rc;
  // A variadic argument must be read with its real type. Option numbers below
  // CURLOPTTYPE_OBJECTPOINT take a long, the CURLOPTTYPE_OFF_T range up to CURLOPTTYPE_BLOB takes
  // a curl_off_t, and all others take a pointer, so the real function gets exactly what the caller
  // passed.
  if (option < CURLOPTTYPE_OBJECTPOINT)
    rc = real(handle, option, va_arg(args, long));
  else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB)
    rc = real(handle, option, va_arg(args, curl_off_t));
  else
    rc = real(handle, option, va_arg(args, void*));  // objects, functions and blobs
  va_end(args);
  return rc;
}

// The ED file is prehashed and the Ed file is not. Both must verify against the same key and give
// the same trusted comment.
TEST(Minisign, AcceptsTheToolsPrehashedAndLegacySignatures) {
  const std::string data = read_test_file("package.bin");
  for (auto [file, prehashed] : {std::pair{"package.ED.minisig", true}, std::pair{"package.Ed.minisig", false}}) {
    auto ok = minisign_verify(test_key(), data, read_test_file(file));
    ASSERT_TRUE(ok) << file << ": " << ok.error();
    EXPECT_EQ(ok->prehashed, prehashed);
    EXPECT_EQ(ok->trusted_comment, "file:package.bin version:2.0.8");
  }
  // The test signer signs as the tool does (legacy signatures are deterministic: byte-equal),
  // and CR LF line ends are read as well.
  auto tool = read_test_file("package.Ed.minisig");
  auto ours = MinisignSigner::test_key().sign(data, "file:package.bin version:2.0.8", false);
  EXPECT_EQ(ours.substr(ours.find('\n')), tool.substr(tool.find('\n')));
  std::string crlf;
  // Every LF of a freshly signed file becomes CR LF, and the result must still verify.
  for (char c : MinisignSigner::test_key().sign(data, "crlf")) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(minisign_verify(test_key(), data, crlf));
}

TEST(Minisign, RefusesEveryAlteration) {
  const std::string data = read_test_file("package.bin");
  std::string modified = data;
  // Flipping the low bit of byte 5 changes the data, so both kinds of signature must fail over it.
  modified[5] ^= 1;
  const std::string ed = read_test_file("package.ED.minisig"), legacy = read_test_file("package.Ed.minisig");
  std::string unknown_alg = ed;
  // Only the first three characters of the signature line are replaced, so the file stays
  // well-formed and it is the algorithm that is refused.
  unknown_alg.replace(unknown_alg.find("\nRUR") + 1, 3, "RUX");  // algorithm "ED" becomes "EE"
  // For "three lines", rfind starts at size() - 2 to pass over the final newline. It finds the
  // newline before the last line, so substr drops the global signature line and leaves three
  // lines.
  struct Case {
    const char* name;
    std::string data, sig, error;
  } cases[] = {
      {"modified data (ED)", modified, ed, "signature verification failed"},
      {"modified data (Ed)", modified, legacy, "signature verification failed"},
      {"another key", data, read_test_file("package.other_key.minisig"), "another key"},
      {"tampered trusted comment (ED)", data, with_comment(ed, "file:package.bin version:9.9.9"), "global signature"},
      {"tampered trusted comment (Ed)", data, with_comment(legacy, "file:package.bin version:9.9.9"), "global signature"},
      {"three lines", data, ed.substr(0, ed.rfind('\n', ed.size() - 2)), "malformed signature file"},
      {"not minisign", data, "hello\nworld\n", "malformed signature file"},
      {"unknown algorithm", data, unknown_alg, "unsupported signature algorithm"},
  };
  // The expected phrase is matched as a substring, so messages may carry more detail around it.
  for (const auto& c : cases) {
    auto r = minisign_verify(test_key(), c.data, c.sig);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }
}

TEST(Minisign, PublicKeyForms) {
  const std::string b64 = read_test_file("test_key.pub.b64");
  const std::string file = read_test_file("test_key.pub");
  // 152 characters are the base64 of the whole .pub file, trailing newline included.
  ASSERT_EQ(b64.size(), 152u);
  // The last byte of the file, its final newline, is dropped before encoding, giving a second
  // accepted form.
  auto without_final_newline = vexo::testing::base64(std::string_view(file).substr(0, file.size() - 1));
  for (const std::string& form : {b64, without_final_newline}) {
    auto key = parse_minisign_public_key(form);
    ASSERT_TRUE(key) << form;
    EXPECT_EQ(key->key, test_key().key);
  }
  // The bare 56-character key from the file's second line is refused on its own; only the base64
  // of the whole file is accepted.
  const std::string key_line = file.substr(file.find('\n') + 1, 56);  // the file's form is required
  // b64.substr(0, 150) cuts two characters off a valid form, so base64 that is cut short must be
  // refused too.
  for (const std::string& bad : {std::string(), std::string("Zm9vYmFy"), std::string("REPLACE_ME"), b64.substr(0, 150), key_line})
    EXPECT_FALSE(parse_minisign_public_key(bad)) << bad;
}

// The three placeholders are replaced whether their braces are literal or percent-encoded, in
// upper or lower case, and even when the two are mixed, as in %7B%7Btarget}}. Unknown names and
// unbalanced braces are left untouched.
TEST(UpdaterFormat, EndpointPlaceholdersPlainAndPercentEncoded) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://h/api/{{target}}/{{arch}}/{{current_version}}", "https://h/api/linux/x86_64/2.0.7"},
      {"https://h/api/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/%7B%7Bcurrent_version%7D%7D", "https://h/api/linux/x86_64/2.0.7"},
      {"https://h/u?v={{current_version}}&t=%7B%7Btarget}}", "https://h/u?v=2.0.7&t=linux"},
      {"https://h/{{other}}/{{target}/{target}}", "https://h/{{other}}/{{target}/{target}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_endpoint(c.in, "linux", "x86_64", "2.0.7"), c.out) << c.in;
  // What the address parser makes of the template is filled the same way.
  auto parsed = parse_endpoint("https://panel.vexo.test/api/desktop/update/{{target}}/{{arch}}/{{current_version}}");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(fill_endpoint(parsed->str(), "windows", "x86_64", "2.0.7"),
            "https://panel.vexo.test/api/desktop/update/windows/x86_64/2.0.7");
}

// The list follows release ordering: a pre-release is below its release, and pre-release parts
// compare numerically when numeric (beta.2 < beta.11). A shorter part list is lower (alpha <
// alpha.1), a numeric part is below an alphanumeric one (alpha.1 < alpha.beta), and a leading
// lowercase v is allowed.
TEST(UpdaterFormat, VersionOrder) {
  // Each is older than the next.
  const char* ordered[] = {"1.9.9", "2.0.7-alpha", "2.0.7-alpha.1", "2.0.7-alpha.beta", "2.0.7-beta.2",
                           "2.0.7-beta.11", "2.0.7-rc.1", "2.0.7", "v2.0.8", "2.1.0", "10.0.0"};
  // Each adjacent pair is checked in both directions, so a swapped or zero result fails.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse_release_version(ordered[i]), b = parse_release_version(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(compare_versions(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare_versions(*b, *a), 0);
  }
  // Build metadata after + does not count in the comparison, and the v prefix makes no difference.
  EXPECT_EQ(compare_versions(*parse_release_version("v2.0.7+build.5"), *parse_release_version("2.0.7")), 0);
  // Leading zeros, fewer or more than three parts, an uppercase V, a doubled v, and an empty
  // pre-release or build part are all refused.
  for (const char* bad : {"", "2.0", "2.0.7.1", "02.0.7", "2.0.x", "V2.0.8", "2.0.7-", "2.0.7-01", "2.0.7+", "vv2.0.8"})
    EXPECT_FALSE(parse_release_version(bad)) << bad;
}

TEST(UpdaterFormat, ReleaseDescriptions) {
  // parse_release gives an error for a description it cannot use, an empty result for one not
  // newer than 2.0.7, and the release for linux-x86_64 otherwise.
  auto parse = [](nlohmann::json j) { return parse_release(j.dump(), "2.0.7", "linux", "x86_64"); };
  const nlohmann::json top = {{"version", "v2.0.8"}, {"notes", "Poprawki"}, {"pub_date", "2026-12-01T10:00:00Z"},
                              {"url", "https://cdn.test/top.bin"}, {"signature", "c2ln"}};

  auto r = parse(top);
  ASSERT_TRUE(r && *r) << (r ? "no update" : r.error());
  EXPECT_EQ((*r)->version, "v2.0.8");
  EXPECT_EQ((*r)->url, "https://cdn.test/top.bin");
  EXPECT_EQ((*r)->notes, "Poprawki");

  // The entry for this platform wins; another platform's entry leaves the top level in force.
  auto per = top;
  // Platform entries are keyed target-arch, and the matching entry's url and signature replace the
  // top-level ones.
  per["platforms"] = {{"linux-x86_64", {{"url", "https://cdn.test/linux.bin"}, {"signature", "bGlu"}}},
                      {"windows-x86_64", {{"url", "https://cdn.test/setup.exe"}, {"signature", "d2lu"}}}};
  EXPECT_EQ((*parse(per))->url, "https://cdn.test/linux.bin");
  EXPECT_EQ((*parse(per))->signature, "bGlu");
  per["platforms"].erase("linux-x86_64");
  EXPECT_EQ((*parse(per))->url, "https://cdn.test/top.bin");

  // Not newer: no update, whatever else the answer holds.
  for (const char* v : {"2.0.7", "v2.0.6", "2.0.7-rc.1", "1.99.99"}) {
    auto old = top;
    old["version"] = v;
    // The url is removed as well: a missing package is an error only for a newer version, since
    // "not newer" is decided first.
    old.erase("url");
    auto none = parse(old);
    ASSERT_TRUE(none) << v << ": " << none.error();
    EXPECT_FALSE(*none) << v;
  }
  // Unsigned: accepted here, refused before any download.
  auto unsigned_release = top;
  unsigned_release.erase("signature");
  // A missing signature gives an empty string in the release, not an error.
  EXPECT_EQ((*parse(unsigned_release))->signature, "");

  struct Bad {
    const char* name;
    nlohmann::json patch;
    const char* error;
  } bad[] = {
      {"no version", {{"version", nullptr}}, "no \"version\""},
      {"version not text", {{"version", 208}}, "\"version\" is not a string"},
      {"version not semantic", {{"version", "2.0.8.1"}}, "invalid version"},
      {"no package", {{"url", nullptr}}, "no package for linux-x86_64"},
      {"plain http package", {{"url", "http://cdn.test/top.bin"}}, "not an https address"},
      {"date", {{"pub_date", "01.12.2026"}}, "RFC 3339"},
      {"platforms not an object", {{"platforms", "linux"}}, "\"platforms\" is not an object"},
  };
  for (const auto& b : bad) {
    auto j = top;
    // merge_patch replaces each member named in the patch, which gives each case one bad field on
    // top of an otherwise valid description.
    j.merge_patch(b.patch);
    if (b.patch.contains("version") && b.patch["version"].is_null()) j.erase("version");
    if (b.patch.contains("url") && b.patch["url"].is_null()) j.erase("url");
    auto e = parse(j);
    ASSERT_FALSE(e) << b.name;
    EXPECT_NE(e.error().find(b.error), std::string::npos) << b.name << ": " << e.error();
  }
  // A body that is not JSON, or JSON that is not an object, is an error.
  EXPECT_FALSE(parse_release("<html>", "2.0.7", "linux", "x86_64"));
  EXPECT_FALSE(parse_release("[]", "2.0.7", "linux", "x86_64"));
}

// However deep a value is, and wherever it stands, the description is refused with that reason,
// and reading it costs no stack per level.
TEST(UpdaterFormat, DeepValuesAreRefusedWithoutRecursion) {
  // 100000 levels: a parser that used even a few hundred bytes of stack per level would overflow
  // the 256 KiB stack below. Every case, including a member that is never read, must give the
  // depth error at 64 levels.
  constexpr size_t kDepth = 100'000;
  const std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string objects;
  for (size_t i = 0; i < kDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kDepth, '}');
  const std::string head = R"({"version":"2.0.8","url":"https://cdn.test/top.bin","signature":"c2ln",)";
  const std::pair<const char*, std::string> cases[] = {
      {"whole body", arrays},
      {"objects as the whole body", objects},
      {"in the notes", head + R"("notes":)" + arrays + "}"},
      {"in a member nobody reads", head + R"("extra":)" + objects + "}"},
      {"as this platform's entry", head + R"("platforms":{"linux-x86_64":)" + arrays + "}}"},
  };
  std::vector<std::string> outcomes;
  // run_on_stack runs the body on a stack of 256 << 10 = 262144 bytes. Outcomes are collected
  // there and checked after it returns.
  vexo::testing::run_on_stack(256 << 10, [&] {
    for (const auto& [name, body] : cases) {
      auto r = parse_release(body, "2.0.7", "linux", "x86_64");
      outcomes.push_back(r ? "accepted" : r.error());
    }
  });
  ASSERT_EQ(outcomes.size(), std::size(cases));
  for (size_t i = 0; i < outcomes.size(); ++i)
    EXPECT_EQ(outcomes[i], "the release description is nested deeper than 64 levels") << cases[i].first;
}

// beside creates a temporary file in the target's folder, and append and replace fill it and
// rename it over the target, keeping the target's mode. A PackageFile destroyed without being
// installed removes its file.
TEST(UpdaterFormat, PackageFileReplacesItsTargetKeepingTheModeOrLeavesNothing) {
  auto dir = std::filesystem::temp_directory_path() / ("vexo-replace-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto file = dir / "program";
  std::ofstream(file) << "old";
  ::chmod(file.c_str(), 0751);
  auto entries = [&] { return std::distance(std::filesystem::directory_iterator(dir), {}); };
  {
    auto package = PackageFile::beside(file);
    ASSERT_TRUE(package) << package.error();
    // append takes a pointer and a byte count: 4 + 8 bytes give the size of 12.
    ASSERT_TRUE(package->append("new ", 4) && package->append("contents", 8));
    EXPECT_EQ(package->path().parent_path(), dir);
    EXPECT_EQ(package->size(), 12u);
    auto replaced = package->replace(file);
    ASSERT_TRUE(replaced) << replaced.error();
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
  // type bits.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new contents");
  EXPECT_EQ(entries(), 1);
  // A missing target is an error, and nothing is left behind; nor by a package never installed.
  {
    auto package = PackageFile::beside(dir / "missing");
    ASSERT_TRUE(package);
    auto missing = package->replace(dir / "missing");
    ASSERT_FALSE(missing);
    // The failure text carries the system's message for the missing file.
    EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
    auto unused = PackageFile::beside(file);
    ASSERT_TRUE(unused);
    // Three entries: the program and both live package files. A failed replace does not remove its
    // file; only destruction does, as the count of 1 after the block shows.
    EXPECT_EQ(entries(), 3);
  }
  EXPECT_EQ(entries(), 1);
  std::filesystem::remove_all(dir);
}

// ---- against a local release server --------------------------------------------------------------

class UpdaterServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server.use_for_curl();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(executable) << "the program as installed";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The endpoint template, key and executable are always set here, overriding what the caller
  // passed; other settings come from the caller. The current version is 2.0.7 and the user agent
  // vexo-test/1.
  std::expected<Updater, std::string> updater(UpdaterSettings settings = {}) {
    settings.endpoints = {HttpsPanel::url("/api/desktop/update/{{target}}/{{arch}}/{{current_version}}")};
    settings.pubkey = read_test_file("test_key.pub.b64");
    settings.executable = executable;
    UpdaterBuilder builder(std::move(settings), "2.0.7", "vexo-test/1");
    builder.timeout(std::chrono::seconds(5));
    return builder.build();
  }

  // What the program's folder holds beside the program.
  size_t leftovers() const { return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {})) - 1; }
  // Read in binary mode, so the package bytes compare exactly.
  std::string installed() const {
    std::ifstream in(executable, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The route is the endpoint filled for linux, x86_64 and 2.0.7. A null release gives an empty
  // body, used with 204, and each call replaces the answer of the previous one.
  void serve_release(nlohmann::json release, unsigned status = 200) {
    server.route("/api/desktop/update/linux/x86_64/2.0.7", [release, status](const PanelRequest&) {
      PanelResponse r = PanelResponse::with_status(status, release.is_null() ? "" : release.dump());
      r.headers.push_back({"Content-Type", "application/json"});
      return r;
    });
  }

  HttpsPanel server;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vexo-updater-" + std::to_string(::getpid()));
  const std::filesystem::path executable = dir / "program";
};

TEST_F(UpdaterServer, CheckFillsTheEndpointAndReadsTheAnswer) {
  auto u = updater();
  ASSERT_TRUE(u) << u.error();

  // 204 with no body means no update.
  serve_release(nullptr, 204);
  auto none = u->check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  // Exactly one request so far, a GET carrying the configured user agent.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("user-agent"), "vexo-test/1");

  serve_release({{"version", "2.0.6"}, {"url", HttpsPanel::url("/p")}, {"signature", "x"}});
  none = u->check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  serve_release({{"version", "2.0.8"}, {"url", HttpsPanel::url("/p")}, {"signature", "x"}});
  auto found = u->check();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->version, "2.0.8");

  // A status that is not a success is an error that gives the code and its reason phrase.
  serve_release({{"error", "boom"}}, 500);
  auto failed = u->check();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the update endpoint answered 500 Internal Server Error");
}

// build refuses settings without a public key, and endpoints() refuses a plain http address by
// returning false.
TEST_F(UpdaterServer, BuildRefusesWhatCannotWork) {
  UpdaterSettings s;
  UpdaterBuilder no_key(s, "2.0.7", "ua");
  ASSERT_TRUE(no_key.endpoints({*Url::parse("https://h/x")}));
  auto e = no_key.build();
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().find("public key"), std::string::npos) << e.error();
  UpdaterBuilder plain(s, "2.0.7", "ua");
  EXPECT_FALSE(plain.endpoints({*Url::parse("http://h/x")}));
}

TEST_F(UpdaterServer, DownloadIsCappedAndVerifiedFromTheFileItWasWrittenTo) {
  const std::string package = read_test_file("package.bin");
  server.route("/pkg", [package](const PanelRequest&) { return PanelResponse::with_status(200, package); });
  server.route("/chunked", [package](const PanelRequest&) {
    auto r = PanelResponse::with_status(200, package);
    r.chunked = true;
    return r;
  });
  auto u = updater();
  ASSERT_TRUE(u);
  for (const char* sig : {"package.ED.minisig", "package.Ed.minisig"}) {
    // The signature field holds the base64 of the whole .minisig file.
    UpdateRecord rec{"2.0.8", {}, {}, HttpsPanel::url("/pkg"), vexo::testing::base64(read_test_file(sig))};
    size_t chunks = 0, done = 0;
    // The progress callback gets the size of each chunk and the announced total; the chunk sizes
    // must add up to the package size.
    auto got = u->download_verified(rec, [&](size_t n, std::optional<uint64_t> total) {
      chunks += n;
      EXPECT_EQ(total, package.size());
    }, [&] { ++done; });
    ASSERT_TRUE(got) << sig << ": " << got.error();
    EXPECT_EQ(got->path().parent_path(), dir);
    std::ifstream in(got->path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), package) << sig;
    EXPECT_EQ(got->size(), package.size());
    EXPECT_EQ(chunks, package.size());
    EXPECT_EQ(done, 1u);
  }
  // The PackageFiles returned in the loop have been destroyed, and with them their files.
  EXPECT_EQ(leftovers(), 0u) << "a package not installed is removed";

  // Over the cap, whether the size is announced or not.
  UpdateRecord rec{"2.0.8", {}, {}, HttpsPanel::url("/pkg"), vexo::testing::base64(read_test_file("package.ED.minisig"))};
  UpdaterSettings small;
  // The cap is one byte below the package. Both /pkg, with its length announced, and /chunked,
  // without it, must be refused, and the message names the cap.
  small.max_package_bytes = package.size() - 1;
  auto capped = updater(small);
  for (const char* path : {"/pkg", "/chunked"}) {
    rec.url = HttpsPanel::url(path);
    auto over = capped->download_verified(rec, {}, {});
    ASSERT_FALSE(over) << path;
    EXPECT_NE(over.error().find("larger than " + std::to_string(package.size() - 1) + " bytes"), std::string::npos)
        << over.error();
  }

  // Unsigned: nothing is even fetched.
  const size_t before = server.request_count("/pkg");
  rec.url = HttpsPanel::url("/pkg");
  // A signature of one space counts as none. The download is refused before any request, as the
  // unchanged request count for /pkg shows.
  rec.signature = " ";
  auto unsigned_pkg = u->download_verified(rec, {}, {});
  ASSERT_FALSE(unsigned_pkg);
  EXPECT_EQ(unsigned_pkg.error(), "the release carries no signature for its package");
  EXPECT_EQ(server.request_count("/pkg"), before);

  // A missing package.
  rec.url = HttpsPanel::url("/gone");
  rec.signature = vexo::testing::base64(read_test_file("package.ED.minisig"));
  auto gone = u->download_verified(rec, {}, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "the package download answered 404 Not Found");
  // The refused download leaves nothing beside the program.
  EXPECT_EQ(leftovers(), 0u);
}

// Tampered data is refused without touching the program. An accepted package replaces it with its
// mode kept, and the old program is kept beside it until a check runs in a process that has
// announced it came up.
TEST_F(UpdaterServer, InstallRenamesTheVerifiedFileOverTheProgram) {
  const std::string package = read_test_file("package.bin");
  std::string tampered = package;
  // Flipping one bit of byte 7 breaks the signature check.
  tampered[7] ^= 1;
  server.route("/pkg", [package](const PanelRequest&) { return PanelResponse::with_status(200, package); });
  server.route("/tampered", [tampered](const PanelRequest&) { return PanelResponse::with_status(200, tampered); });
  ::chmod(executable.c_str(), 0750);
  auto u = updater();
  ASSERT_TRUE(u);
  UpdateRecord rec{"2.0.8", {}, {}, HttpsPanel::url("/tampered"),
                   vexo::testing::base64(read_test_file("package.ED.minisig"))};
  auto refused = u->install(rec, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("signature verification failed"), std::string::npos) << refused.error();
  EXPECT_EQ(installed(), "the program as installed");
  EXPECT_EQ(leftovers(), 0u);

  rec.url = HttpsPanel::url("/pkg");
  std::optional<InstalledUpdate> ok;
  {
    auto got = u->install(rec, {}, {});
    ASSERT_TRUE(got) << got.error();
    // The result is moved out of the block, so the kept old program stays tied to ok and not to
    // got.
    ok = std::move(*got);
  }
  EXPECT_EQ(installed(), package);
  struct stat st {};
  ASSERT_EQ(::stat(executable.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // The old program waits beside it until the new one has come up.
  ASSERT_TRUE(ok->previous);
  EXPECT_EQ(leftovers(), 1u);
  std::ifstream kept(ok->previous->kept(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the program as installed");

  // Its process ended while it waited: only a check of a program that has come up removes the
  // kept file.
  ok.reset();
  serve_release(nullptr, 204);
  ASSERT_FALSE(has_come_up()) << "nothing in this test executable has come up before";
  ASSERT_TRUE(u->check());
  EXPECT_EQ(leftovers(), 1u) << "kept by a program that has not come up";
  // announce_came_up changes process-wide state that has_come_up reads, and it is not undone here.
  // From now on a check removes the kept file.
  announce_came_up();
  ASSERT_TRUE(u->check());
  EXPECT_EQ(leftovers(), 0u);
  EXPECT_EQ(installed(), package);
}

// Answers that must end the check or the download however the rest of them looks.
TEST_F(UpdaterServer, RefusedAnswers) {
  const std::string package = read_test_file("package.bin");
  const std::string signature = vexo::testing::base64(read_test_file("package.ED.minisig"));
  const nlohmann::json release = {{"version", "2.0.8"}, {"url", HttpsPanel::url("/pkg")}, {"signature", signature}};
  server.route("/release.json", [release](const PanelRequest&) { return PanelResponse::with_status(200, release.dump()); });
  server.route("/pkg", [package](const PanelRequest&) { return PanelResponse::with_status(200, package); });
  // The same answers as a file, for a redirect to file:.
  const auto release_file = dir / "release.json";
  std::ofstream(release_file) << release.dump();
  // A well-formed description, only too large.
  nlohmann::json large = release;
  // Notes of (1 << 20) + 1 characters put the body over the 1048576-byte cap for descriptions,
  // sent once with its length announced and once chunked.
  large["notes"] = std::string((1u << 20) + 1, 'x');
  server.route("/large.json", [large](const PanelRequest&) { return PanelResponse::with_status(200, large.dump()); });
  server.route("/large-chunked.json", [large](const PanelRequest&) {
    auto r = PanelResponse::with_status(200, large.dump());
    r.chunked = true;
    return r;
  });
  // The legacy signature covers unrelated data: the download must be refused on its size alone,
  // before any signature check.
  const std::string legacy_signature =
      vexo::testing::base64(MinisignSigner::test_key().sign("not checked", "legacy", false));
  server.route("/legacy-large", [](const PanelRequest&) {
    PanelResponse r;
    // One byte over the legacy cap, sent in pieces of at most 1 << 20 bytes, the last piece
    // holding what is left after offset. The expected message gives the cap as 67108864 bytes.
    r.stream_length = kLegacySignatureMaxBytes + 1;
    r.stream = [](uint64_t offset) {
      return std::string(std::min<uint64_t>(1 << 20, kLegacySignatureMaxBytes + 1 - offset), 'p');
    };
    return r;
  });

  struct Case {
    const char* name;
    std::string endpoint_answer;  // where the endpoint redirects, or empty: the release itself
    std::string package_url;      // where /pkg-redirect sends the package
    std::string sig;
    const char* error;
  } cases[] = {
      {"check redirected to http", server.plain_url("/release.json"), {}, {}, "redirected to an address that is not https"},
      {"check redirected to file", "file://" + release_file.string(), {}, {}, "redirected to an address that is not https"},
      {"description over 1 MiB", HttpsPanel::url("/large.json"), {}, {}, "larger than 1048576 bytes"},
      {"description over 1 MiB, chunked", HttpsPanel::url("/large-chunked.json"), {}, {}, "larger than 1048576 bytes"},
      {"package redirected to http", {}, server.plain_url("/pkg"), signature, "redirected to an address that is not https"},
      {"package over the legacy signature's cap", {}, HttpsPanel::url("/legacy-large"), legacy_signature,
       "larger than 67108864 bytes, the most that a legacy (not prehashed) signature is checked for"},
  };
  auto u = updater();
  ASSERT_TRUE(u);
  // Endpoint cases redirect the update endpoint and run a check. Package cases download through
  // /pkg-redirect with the case's signature.
  for (const auto& c : cases) {
    std::string error;
    if (!c.endpoint_answer.empty()) {
      server.route("/api/desktop/update/linux/x86_64/2.0.7",
                   [to = c.endpoint_answer](const PanelRequest&) { return PanelResponse::redirect(to); });
      auto checked = u->check();
      if (checked) {
        // An accepted answer is recorded as a failure, and the loop goes on to the next case.
        ADD_FAILURE() << c.name << ": accepted";
        continue;
      }
      error = checked.error();
    } else {
      server.route("/pkg-redirect", [to = c.package_url](const PanelRequest&) { return PanelResponse::redirect(to); });
      auto got = u->download_verified({"2.0.8", {}, {}, HttpsPanel::url("/pkg-redirect"), c.sig}, {}, {});
      if (got) {
        ADD_FAILURE() << c.name << ": accepted";
        continue;
      }
      error = got.error();
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
  // Only release.json is left beside the program: no case left a package file.
  EXPECT_EQ(leftovers(), 1u) << "only the release file of this test";
}

TEST_F(UpdaterServer, ASlowPackageServerEndsAtTheOverallLimit) {
  // One byte every 50 ms passes the no-progress limit; the server gives up after 3 s.
  server.route("/slow", [](const PanelRequest&) {
    PanelResponse r;
    r.stream_length = 1'000'000;
    r.stream_pause = std::chrono::milliseconds(50);
    // After 60 one-byte pieces the stream is empty while far less than the announced 1000000 bytes
    // has been sent, so the transfer neither finishes nor stalls before the 600 ms limit.
    r.stream = [](uint64_t offset) { return offset < 60 ? std::string(1, 'x') : std::string(); };
    return r;
  });
  UpdaterSettings settings;
  settings.package_download_limit = std::chrono::milliseconds(600);
  auto u = updater(settings);
  ASSERT_TRUE(u);
  const UpdateRecord rec{"2.0.8", {}, {}, HttpsPanel::url("/slow"),
                         vexo::testing::base64(read_test_file("package.ED.minisig"))};
  auto got = u->download_verified(rec, {}, {});
  ASSERT_FALSE(got);
  // The overall package limit of 600 ms ends the download with a timeout error, and its file is
  // removed.
  EXPECT_NE(got.error().find("timed out after"), std::string::npos) << got.error();
  EXPECT_EQ(leftovers(), 0u);
}

TEST_F(UpdaterServer, AFaultInsideTheTransferEndsItAsAnError) {
  const std::string package = read_test_file("package.bin");
  server.route("/pkg", [package](const PanelRequest&) { return PanelResponse::with_status(200, package); });
  auto u = updater();
  ASSERT_TRUE(u);
  const UpdateRecord rec{"2.0.8", {}, {}, HttpsPanel::url("/pkg"),
                         vexo::testing::base64(read_test_file("package.ED.minisig"))};
  std::expected<InstalledUpdate, std::string> got;
  // A progress callback that throws bad_alloc must not let the exception leave install. The
  // transfer ends with an error naming the cause, the program stays as it was and no file is left.
  EXPECT_NO_THROW(got = u->install(rec, [](size_t, std::optional<uint64_t>) { throw std::bad_alloc(); }, {}));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("was stopped: out of memory"), std::string::npos) << got.error();
  EXPECT_EQ(installed(), "the program as installed");
  EXPECT_EQ(leftovers(), 0u);
}

// An answer that is not a success is stopped at its headers: none of its body reaches the disk,
// and little of it is even received.
TEST_F(UpdaterServer, AnAnswerThatIsNotASuccessIsStoppedAtItsHeaders) {
  // A 64 MiB body: receiving it would far exceed the kBody / 4 = 16 MiB that the test allows to be
  // sent.
  static constexpr uint64_t kBody = 64ull << 20;
  struct Seen {
    std::atomic<uint64_t> sent{0};          // body bytes the server had handed to the socket
    std::atomic<uintmax_t> largest_file{0};  // beside the program, while the body was sent
  };
  auto answer = [this](unsigned status, std::shared_ptr<Seen> seen) {
    return [status, seen, folder = dir](const PanelRequest&) {
      PanelResponse r;
      r.status = status;
      r.stream_length = kBody;
      r.stream = [seen, folder](uint64_t offset) {
        // offset is where the piece about to be produced starts, so sent is the number of body
        // bytes handed over before it.
        seen->sent = offset;
        std::error_code ec;
        // The error_code overloads keep a file that vanishes during the scan from throwing on the
        // server's side.
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
          if (entry.path().filename() != "program")
            seen->largest_file = std::max<uintmax_t>(seen->largest_file, std::filesystem::file_size(entry.path(), ec));
        return std::string(std::min<uint64_t>(1 << 20, kBody - offset), 'e');
      };
      return r;
    };
  };
  struct Case {
    const char* name;
    unsigned status;
    bool package;
    const char* error;
  } cases[] = {
      {"package 404", 404, true, "the package download answered 404 Not Found"},
      {"package 503", 503, true, "the package download answered 503 Service Unavailable"},
      {"check 500", 500, false, "the update endpoint answered 500 Internal Server Error"},
  };
  auto u = updater();
  ASSERT_TRUE(u);
  for (const auto& c : cases) {
    auto seen = std::make_shared<Seen>();
    std::string error;
    if (c.package) {
      server.route("/gone", answer(c.status, seen));
      auto got = u->download_verified({"2.0.8", {}, {}, HttpsPanel::url("/gone"),
                                       vexo::testing::base64(read_test_file("package.ED.minisig"))},
                                      {}, {});
      error = got ? "accepted" : got.error();
    } else {
      server.route("/api/desktop/update/linux/x86_64/2.0.7", answer(c.status, seen));
      auto got = u->check();
      error = got ? "accepted" : got.error();
    }
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(seen->largest_file.load(), 0u) << c.name << ": body bytes were written beside the program";
    // Fewer than a quarter of the body bytes may have been sent, so the client must have left soon
    // after the headers.
    EXPECT_LT(seen->sent.load(), kBody / 4) << c.name << ": the body was received";
    EXPECT_EQ(leftovers(), 0u) << c.name;
    // Printed for information only; no expectation depends on it.
    std::printf("%s: %.1f MiB of the %llu MiB body sent before the client left\n", c.name,
                static_cast<double>(seen->sent.load()) / (1 << 20), static_cast<unsigned long long>(kBody >> 20));
  }
}

// A libcurl that refuses a setting the transfer's safety rests on (one older than 7.85 has no
// CURLOPT_PROTOCOLS_STR) ends the check and the download before any request is made.
TEST_F(UpdaterServer, ASettingThatLibcurlRefusesEndsTheRequestBeforeItIsMade) {
  // The endpoint answers 204, so the check after the loop succeeds once no option is refused.
  serve_release(nullptr, 204);
  auto u = updater();
  ASSERT_TRUE(u);
  struct Reset {
    // The global is reset to -1 even when an ASSERT returns early, so later tests' libcurl calls
    // are not refused.
    ~Reset() { g_refused_curl_option = -1; }
  } reset;
  const std::pair<CURLoption, std::string> cases[] = {
      {CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR"},
      {CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR"},
      {CURLOPT_MAXFILESIZE_LARGE, "CURLOPT_MAXFILESIZE_LARGE"},
      {CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION"},
  };
  const UpdateRecord rec{"2.0.8", {}, {}, HttpsPanel::url("/pkg"),
                         vexo::testing::base64(read_test_file("package.ED.minisig"))};
  for (const auto& [option, name] : cases) {
    g_refused_curl_option = option;
    auto checked = u->check();
    auto got = u->download_verified(rec, {}, {});
    // Cleared straight after the two calls, before any assertion can return.
    g_refused_curl_option = -1;
    const std::string expected = "refused the setting " + name + " (An unknown option was passed in to libcurl)";
    ASSERT_FALSE(checked) << name;
    EXPECT_NE(checked.error().find(expected), std::string::npos) << checked.error();
    EXPECT_EQ(checked.error().find("request to https://"), 0u) << checked.error();
    ASSERT_FALSE(got) << name;
    EXPECT_NE(got.error().find(expected), std::string::npos) << got.error();
  }
  // No request reached the server for any of the refused options.
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(leftovers(), 0u);
  // And with every setting in force the same updater works.
  EXPECT_TRUE(u->check());
}

// The child of the test below: downloads from the slow package route of the parent's server and
// writes one byte to the descriptor VEXO_CUT_FD once the download has begun; there it is killed.
TEST(UpdaterCutDownload, DISABLED_DownloadUntilKilled) {
  // The DISABLED_ prefix keeps the test out of normal runs. Without VEXO_CUT_PORT, set only by the
  // parent test, it is skipped.
  const char* port = std::getenv("VEXO_CUT_PORT");
  if (!port) GTEST_SKIP() << "only run by UpdaterServer.ACutDownloadIsGoneAfterTheNextCheckOrDownload";
  HttpRoute route;
  route.connect_to.push_back(HttpsPanel::host() + ":443:127.0.0.1:" + port);
  route.ca_file = std::getenv("VEXO_CUT_CA");
  set_http_route(route);
  UpdaterSettings settings;
  settings.pubkey = read_test_file("test_key.pub.b64");
  settings.executable = std::getenv("VEXO_CUT_EXE");
  UpdaterBuilder builder(settings, "2.0.7", "vexo-test/1");
  // The endpoint is never requested; only the package download runs.
  ASSERT_TRUE(builder.endpoints({*Url::parse(HttpsPanel::url("/unused"))}));
  auto u = builder.build();
  ASSERT_TRUE(u) << u.error();
  const int fd = std::atoi(std::getenv("VEXO_CUT_FD"));
  bool told = false;
  (void)u->download_verified({"2.0.8", {}, {}, HttpsPanel::url("/slow-pkg"),
                              vexo::testing::base64(read_test_file("package.ED.minisig"))},
                             [&](size_t, std::optional<uint64_t>) {
                               // std::exchange makes only the first progress call write the byte;
                               // later calls skip the write.
                               if (!std::exchange(told, true)) (void)!::write(fd, "x", 1);
                             },
                             {});
}

// A download cut by a kill leaves its file until the next check or download at the latest, and
// removing it leaves alone everything that is not clearly such a file.
TEST_F(UpdaterServer, ACutDownloadIsGoneAfterTheNextCheckOrDownload) {
  // 4096 bytes every 20 ms towards an announced 1000000 bytes keep the child's download running
  // for several seconds, long enough to be killed in the middle.
  server.route("/slow-pkg", [](const PanelRequest&) {
    PanelResponse r;
    r.stream_length = 1'000'000;
    r.stream_pause = std::chrono::milliseconds(20);
    r.stream = [](uint64_t) { return std::string(4096, 'p'); };
    return r;
  });
  serve_release(nullptr, 204);
  auto u = updater();
  ASSERT_TRUE(u);
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) out.insert(entry.path().filename().string());
    return out;
  };
  auto touch = [&](const std::string& name) { std::ofstream(dir / name) << "not ours to remove"; };

  // Kept: names that are not exactly the pattern, a folder, a link, a file with a second name,
  // another user's file, and the file of a download that still runs.
  for (const char* name : {".program.update-abc12", ".program.update-abc1234", ".program.update-ab.123",
                           ".other.update-abc123", "program.update-abc123", "hard-original"})
    touch(name);
  // A folder, a symbolic link and a second hard link carrying names of the cut download's form;
  // none of them may be removed.
  std::filesystem::create_directory(dir / ".program.update-dir123");
  std::filesystem::create_symlink(dir / "hard-original", dir / ".program.update-lnk123");
  std::filesystem::create_hard_link(dir / "hard-original", dir / ".program.update-hrd123");
  // Only root can hand a file to another user: uid and gid 65534 make its owner someone else.
  if (::geteuid() == 0) {
    touch(".program.update-usr123");
    ASSERT_EQ(::chown((dir / ".program.update-usr123").c_str(), 65534, 65534), 0);
  }
  // A live PackageFile stands for a download still running in this process; its file is in kept
  // and must survive.
  auto running = PackageFile::beside(executable);
  ASSERT_TRUE(running) << running.error();
  const std::set<std::string> kept = names();

  // The child is this same test binary, run again with a filter for the disabled child test.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const bool by_check : {true, false}) {
    int ready[2];
    // No flags, so ready[1] survives execve in the child. The child writes to it once its download
    // has begun.
    ASSERT_EQ(::pipe2(ready, 0), 0);
    std::vector<std::string> env_text = {"VEXO_CUT_PORT=" + std::to_string(server.port()), "VEXO_CUT_CA=" + server.ca_file(),
                                         "VEXO_CUT_EXE=" + executable.string(), "VEXO_CUT_FD=" + std::to_string(ready[1])};
    std::vector<char*> env;
    // The child gets this process's environment plus the four VEXO_CUT_ variables.
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string arg0 = self, filter = "--gtest_filter=UpdaterCutDownload.DISABLED_DownloadUntilKilled",
                disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {arg0.data(), filter.data(), disabled.data(), nullptr};
    // Opened close-on-exec, but dup2 onto standard output in the child clears that flag, so only
    // the child's standard output goes to /dev/null.
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // In the child: close the read end and silence standard output before exec; 127 is its exit
    // status if exec fails.
    if (child == 0) {
      ::close(ready[0]);
      ::dup2(quiet, STDOUT_FILENO);
      ::execve(self.c_str(), argv, env.data());
      ::_exit(127);
    }
    ::close(quiet);
    ::close(ready[1]);
    pollfd started{ready[0], POLLIN, 0};
    // Waits up to 20 seconds for the child's byte.
    const bool began = ::poll(&started, 1, 20'000) == 1 && (started.revents & POLLIN);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ASSERT_TRUE(began) << "the child's download did not begin";
    // Death by SIGKILL, not an exit such as 127 from a failed exec.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Exactly one new entry: the file of the cut download.
    ASSERT_EQ(names().size(), kept.size() + 1) << "the cut download's file is there";

    // The first round cleans up through a check that gets 204, the second through a download that
    // gets 404.
    if (by_check) {
      auto checked = u->check();
      ASSERT_TRUE(checked) << checked.error();
    } else {
      auto got = u->download_verified({"2.0.8", {}, {}, HttpsPanel::url("/gone"),
                                       vexo::testing::base64(read_test_file("package.ED.minisig"))},
                                      {}, {});
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "the package download answered 404 Not Found");
    }
    // Only the cut download's file is gone; everything in kept remains.
    EXPECT_EQ(names(), kept) << (by_check ? "after a check" : "after a download");
  }
}
