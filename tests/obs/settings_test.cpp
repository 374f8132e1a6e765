// Settings file, host rules, OBS state, lock, address and the small pure helpers of the client.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "obs/obs_client.hpp"
#include "obs/obs_state.hpp"
#include "platform/app.hpp"
#include "test_util.hpp"

namespace vexo::obs {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Expected refusal text for any host outside the local names. The tests compare the whole string,
// so a change to the validator's message has to be matched here.
const std::string kHostText =
    "Ze względów bezpieczeństwa wersja 0.3.0 obsługuje wyłącznie lokalny OBS (localhost, 127.0.0.1 lub ::1).";
// Port refusal text. In these tests a port of 0 produces it, and the parser turns away larger
// values before validation runs.
const std::string kPortText = "Port OBS musi mieścić się w zakresie 1–65535.";
const std::string kDamaged = "Plik ustawień OBS jest uszkodzony: ";

TEST(ObsSettingsValidation, HostsAcceptedAndRefused) {
  struct Case {
    std::string host;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1", true},         {"127.255.255.254", true},
      {"127.0.0.0", true},         {"0:0:0:0:0:0:0:1", true},
      {"::1", true},               {"localhost", true},
      {" LocalHost ", true},       {"LOCALHOST", true},
      {"\t127.0.0.1\n", true},     {"\u00a0::1\u2003", true},  // Unicode white space trims too
      {"127.1", false},            {"[::1]", false},
      {"::ffff:127.0.0.1", false}, {"localhost.", false},
      {"", false},                 {"   ", false},
      {"192.168.1.10", false},     {"0.0.0.0", false},
      {"128.0.0.1", false},        {"127.0.0.01", false},
      {"127.0.0.256", false},      {"127.0.0.1.", false},
      {"::1%1", false},            {"::2", false},
      {"localhost:4455", false},   {"127.0.0.1:4455", false},
      {"local host", false},       {"obs.local", false},
  };
  for (const auto& c : cases) {
    auto r = validate_obs_settings({c.host, 4455, true});
    EXPECT_EQ(r.has_value(), c.accepted) << "host '" << c.host << "'";
    if (!c.accepted && !r) {
      EXPECT_EQ(r.error(), kHostText) << c.host;
    }
  }
}

// Port 0 is refused with a good host, but with a remote host and the same port the host text comes
// back, so the host check runs first. The last call shows 65535 is accepted and that
// rememberPassword plays no part in validation.
TEST(ObsSettingsValidation, HostIsCheckedBeforePort) {
  EXPECT_EQ(validate_obs_settings({"127.0.0.1", 0, true}).error(), kPortText);
  EXPECT_EQ(validate_obs_settings({"192.168.1.10", 0, true}).error(), kHostText);
  EXPECT_TRUE(validate_obs_settings({"localhost", 65535, false}));
}

TEST(ObsSettingsFile, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  auto path = dir / "obs-settings.json";
  auto s = load_obs_settings(path);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, (ObsSettings{"127.0.0.1", 4455, true}));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Loads: an object with exactly the three fields in any order, where unknown members are skipped
// even if they nest a "host", or an array of exactly three values in field order. Damaged: missing
// or repeated fields, ports outside 0..65535 or written as float or text, wrong types, a UTF-8
// byte order mark, trailing text or a trailing zero byte.
TEST(ObsSettingsFile, FormsThatLoadAndFormsThatAreDamaged) {
  struct Case {
    std::string content;
    std::optional<ObsSettings> loads;  // nullopt: damaged
  };
  const Case cases[] = {
      {R"({"host":"127.0.0.1","port":4455,"rememberPassword":true})", ObsSettings{"127.0.0.1", 4455, true}},
      {R"({"rememberPassword":false,"port":4456,"host":"::1"})", ObsSettings{"::1", 4456, false}},
      {R"({"x":[1,{"host":5}],"host":"localhost","port":1,"y":null,"rememberPassword":true})",
       ObsSettings{"localhost", 1, true}},
      {"  \r\n\t[\"127.0.0.2\", 65535, false]\n ", ObsSettings{"127.0.0.2", 65535, false}},
      {R"({"host":"127.0.0.1","port":4455})", std::nullopt},
      {R"({"host":"127.0.0.1","host":"127.0.0.1","port":4455,"rememberPassword":true})", std::nullopt},
      {R"({"host":"127.0.0.1","port":70000,"rememberPassword":true})", std::nullopt},
      {R"({"host":"127.0.0.1","port":-1,"rememberPassword":true})", std::nullopt},
      {R"({"host":"127.0.0.1","port":4455.0,"rememberPassword":true})", std::nullopt},
      {R"({"host":"127.0.0.1","port":"4455","rememberPassword":true})", std::nullopt},
      {R"({"host":"127.0.0.1","port":4455,"rememberPassword":1})", std::nullopt},
      {R"({"host":null,"port":4455,"rememberPassword":true})", std::nullopt},
      {"\xEF\xBB\xBF{\"host\":\"127.0.0.1\",\"port\":4455,\"rememberPassword\":true}", std::nullopt},
      {R"({"host":"127.0.0.1","port":4455,"rememberPassword":true} x)", std::nullopt},
      {R"({"host":"127.0.0.1","port":4455,"rememberPassword":true}{})", std::nullopt},
      {std::string(R"({"host":"127.0.0.1","port":4455,"rememberPassword":true})") + '\0', std::nullopt},
      {std::string(R"({"host":"127.0.0.1","port":4455,"rememberPassword":true})") + '\0' + "x", std::nullopt},
      {R"(["127.0.0.1",4455])", std::nullopt},
      {R"(["127.0.0.1",4455,true,1])", std::nullopt},
      {R"(["127.0.0.1",true,4455])", std::nullopt},
      {"4455", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"{", std::nullopt},
  };
  TempDir dir;
  auto path = dir / "obs-settings.json";
  // One file is rewritten for each case, so each load sees only that case's bytes.
  for (const auto& c : cases) {
    write_file(path, c.content);
    auto s = load_obs_settings(path);
    if (c.loads) {
      ASSERT_TRUE(s) << c.content << " -> " << s.error();
      EXPECT_EQ(*s, *c.loads) << c.content;
    } else {
      ASSERT_FALSE(s) << c.content;
      EXPECT_TRUE(s.error().starts_with(kDamaged)) << c.content << " -> " << s.error();
      // The message must be longer than the prefix alone, which proves the parser's own text is
      // appended.
      EXPECT_GT(s.error().size(), kDamaged.size()) << "the reader's own text is kept";
    }
    // The bytes are compared after every case, accepted or damaged, so loading must never rewrite
    // or normalise the file.
    EXPECT_EQ(read_file(path), c.content) << "loading never changes the file";
  }
}

// parse_obs_settings returns the bare reader text without the damaged-file prefix. In the last
// case the second line `"port":1,"rememberPassword":true}` is 33 characters, so the zero byte
// after it sits at column 34.
TEST(ObsSettingsFile, ReaderTextsNameWhatWasWrong) {
  EXPECT_EQ(parse_obs_settings(R"({"host":"a","port":1})").error(), "missing field `rememberPassword`");
  EXPECT_EQ(parse_obs_settings(R"({"port":1,"port":2,"host":"a","rememberPassword":true})").error(),
            "duplicate field `port`");
  EXPECT_EQ(parse_obs_settings(R"({"host":"a","port":70000,"rememberPassword":true})").error(),
            "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(parse_obs_settings("true").error(), "invalid type: boolean `true`, expected struct ObsSettings");
  EXPECT_EQ(parse_obs_settings("[1]").error(), "invalid length 1, expected struct ObsSettings with 3 elements");
  EXPECT_EQ(parse_obs_settings(std::string("{\"host\":\"a\",\n\"port\":1,\"rememberPassword\":true}") + '\0' + "\n").error(),
            "zero byte at line 2, column 34 is not allowed");
}

// Both documents parse, so these errors come from validation after parsing. They keep the
// host-before-port order and carry no damaged-file prefix.
TEST(ObsSettingsFile, LoadAppliesTheHostAndPortRules) {
  TempDir dir;
  auto path = dir / "obs-settings.json";
  write_file(path, R"({"host":"127.0.0.1","port":0,"rememberPassword":true})");
  EXPECT_EQ(load_obs_settings(path).error(), kPortText);
  write_file(path, R"({"host":"192.168.1.10","port":0,"rememberPassword":true})");
  EXPECT_EQ(load_obs_settings(path).error(), kHostText);
}

// The writer stores the host exactly as given, untrimmed. It uses two-space indented JSON with no
// trailing newline, and reloading gives an equal struct. No .tmp sibling may remain after a
// successful write.
TEST(ObsSettingsFile, WriteThenReadIsByteExact) {
  TempDir dir;
  auto path = dir / "obs-settings.json";
  const ObsSettings padded{" LocalHost ", 4455, false};
  ASSERT_TRUE(write_obs_settings(path, padded));
  EXPECT_EQ(read_file(path), "{\n  \"host\": \" LocalHost \",\n  \"port\": 4455,\n  \"rememberPassword\": false\n}");
  EXPECT_EQ(load_obs_settings(path).value(), padded);
  EXPECT_FALSE(std::filesystem::exists(dir / "obs-settings.json.tmp"));

  // JSON escapes in the host (only white space around a local name is possible there).
  const ObsSettings tabbed{"\t::1\n", 1, true};
  // Tab and newline in the host are written as \t and \n escapes, and they read back to the same
  // characters.
  ASSERT_TRUE(write_obs_settings(path, tabbed));
  EXPECT_EQ(read_file(path), "{\n  \"host\": \"\\t::1\\n\",\n  \"port\": 1,\n  \"rememberPassword\": true\n}");
  EXPECT_EQ(load_obs_settings(path).value(), tabbed);
}

// Validation happens before any file work. A refused host or port returns its text, the existing
// file keeps "old", and no temporary file is created.
TEST(ObsSettingsFile, RefusedSettingsWriteNothing) {
  TempDir dir;
  auto path = dir / "obs-settings.json";
  write_file(path, "old");
  EXPECT_EQ(write_obs_settings(path, {"10.0.0.1", 4455, true}).error(), kHostText);
  EXPECT_EQ(write_obs_settings(path, {"127.0.0.1", 0, true}).error(), kPortText);
  EXPECT_EQ(read_file(path), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "obs-settings.json.tmp"));
}

// Real failures are caused by putting directories where files are expected. Each step then answers
// with its own message, built from a step-specific prefix and the system's error text.
TEST(ObsSettingsFile, FileSystemFailuresAtEachStep) {
  TempDir dir;
  auto path = dir / "obs-settings.json";
  auto tmp = dir / "obs-settings.json.tmp";
  const ObsSettings good{"127.0.0.1", 4455, true};

  // Unreadable: a directory of that name.
  std::filesystem::create_directory(path);
  write_file(path / "keep", "x");
  EXPECT_EQ(load_obs_settings(path).error(), "Nie udało się odczytać ustawień OBS: Is a directory");

  // The old "file" cannot be replaced: it stays, and the new temporary file is removed.
  auto replaced = write_obs_settings(path, good);
  EXPECT_EQ(replaced.error(), "Nie udało się zatwierdzić ustawień OBS: Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_FALSE(std::filesystem::exists(tmp));
  std::filesystem::remove_all(path);

  // The temporary file cannot be written: the old file is untouched.
  write_file(path, "old");
  // A directory at the .tmp name makes the first write fail before the target is touched.
  std::filesystem::create_directory(tmp);
  EXPECT_EQ(write_obs_settings(path, good).error(), "Nie udało się zapisać ustawień OBS: Is a directory");
  EXPECT_EQ(read_file(path), "old");
  std::filesystem::remove(tmp);
}

// Each step of the replacement fails in turn: the old settings load unchanged afterwards, with the
// text that names the step, and no temporary file is left.
TEST(ObsSettingsFile, FailedReplacementKeepsTheOldSettings) {
  // Each case injects "no space left" at one step, and Write and Flush share the save text. For
  // the Write case, five real bytes land in the temporary file before the failure, so a partial
  // file exists that the writer must remove.
  struct Case {
    AtomicWriteStep failing;
    std::string text;
  };
  const Case cases[] = {
      {AtomicWriteStep::Write, "Nie udało się zapisać ustawień OBS: No space left on device"},
      {AtomicWriteStep::Flush, "Nie udało się zapisać ustawień OBS: No space left on device"},
      {AtomicWriteStep::Replace, "Nie udało się zatwierdzić ustawień OBS: No space left on device"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir / "obs-settings.json";
    const ObsSettings old{"::1", 4000, false};
    ASSERT_TRUE(write_obs_settings(path, old));
    // Copying the real operations and overriding each hook lets every step delegate to the real
    // call unless it is the step chosen to fail.
    const auto real = real_settings_file_ops();
    auto ops = real;
    const auto full = std::make_error_code(std::errc::no_space_on_device);
    ops.write = [&](const std::filesystem::path& p, std::string_view bytes) {
      // Every write must go to the .tmp sibling, never straight to the settings file.
      EXPECT_EQ(p, dir / "obs-settings.json.tmp");
      if (c.failing != AtomicWriteStep::Write) return real.write(p, bytes);
      (void)real.write(p, bytes.substr(0, 5));
      return full;
    };
    ops.flush = [&](const std::filesystem::path& p) { return c.failing == AtomicWriteStep::Flush ? full : real.flush(p); };
    ops.replace = [&](const std::filesystem::path& from, const std::filesystem::path& to) {
      return c.failing == AtomicWriteStep::Replace ? full : real.replace(from, to);
    };
    EXPECT_EQ(write_obs_settings(path, {"127.0.0.1", 4455, true}, ops).error(), c.text);
    // The old settings still load, and the listing holds only the settings file, so any partial
    // temporary file was removed.
    EXPECT_EQ(load_obs_settings(path).value(), old);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"obs-settings.json"});
  }
}

TEST(ObsState, CreatesTheApplicationDirectory) {
  TempDir dir;
  // obs_state_new places obs-settings.json in a directory named after the application id under
  // XDG_CONFIG_HOME. It creates that directory but not the file.
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  auto app = platform::App::headless("pl.orvelgreymantle.vexocontrol");
  auto state = obs_state_new(app);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)->settings_path, dir / "config" / "pl.orvelgreymantle.vexocontrol" / "obs-settings.json");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "config" / "pl.orvelgreymantle.vexocontrol"));
  EXPECT_FALSE(std::filesystem::exists((*state)->settings_path));

  // A file where the directory should be.
  write_file(dir / "blocked", "x");
  // A plain file sits where the config root should be, so the directory cannot be created and
  // obs_state_new reports a non-empty error.
  setenv("XDG_CONFIG_HOME", (dir / "blocked").c_str(), 1);
  auto failed = obs_state_new(app);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  unsetenv("XDG_CONFIG_HOME");
}

// Holders in order of asking, one at a time, and waiting never blocks the only thread there is.
TEST(ObsLockTest, OneHolderServedInOrderWithoutBlockingAThread) {
  // All six coroutines share one io_context run by this thread. If waiting in async_lock blocked
  // the thread, the holder's timer could never fire and io.run would never return.
  boost::asio::io_context io;
  ObsLock lock(io.get_executor());
  std::vector<int> order;
  int holders = 0;
  int max_holders = 0;
  auto command = [&](int id) -> boost::asio::awaitable<void> {
    auto guard = co_await lock.async_lock(boost::asio::use_awaitable);
    ++holders;
    max_holders = std::max(max_holders, holders);
    order.push_back(id);
    boost::asio::steady_timer t(io, std::chrono::milliseconds(5));
    co_await t.async_wait(boost::asio::use_awaitable);
    --holders;
  };
  // Coroutines start in spawn order and each asks for the lock before any timer expires, so
  // `order` records the order in which the lock was granted.
  for (int i = 0; i < 6; ++i) boost::asio::co_spawn(io, command(i), boost::asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // A holder keeps its guard across the timer wait, so the count staying at 1 proves no second
  // grant happened during a suspension.
  EXPECT_EQ(max_holders, 1);
  EXPECT_TRUE(lock.try_lock().owns_lock()) << "free again after the last holder";
}

TEST(ObsLockTest, ReleasePassesTheLockStraightToTheFirstWaiter) {
  boost::asio::io_context io;
  ObsLock lock(io.get_executor());
  auto first = lock.try_lock();
  ASSERT_TRUE(first.owns_lock());
  std::vector<int> got;
  std::vector<ObsLockGuard> guards;
  for (int i = 0; i < 3; ++i) {
    lock.async_lock([&, i](ObsLockGuard g) {
      got.push_back(i);
      guards.push_back(std::move(g));
    });
  }
  // poll runs only ready handlers and does not block. Nothing is granted while `first` is held,
  // and all three requests are queued.
  io.poll();
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(lock.waiting(), 3u);
  // Release grants the lock to waiter 0 at once, before its handler runs, so try_lock fails even
  // though `got` is still empty.
  first.release();
  EXPECT_FALSE(lock.try_lock().owns_lock()) << "nobody may slip in between holder and waiter";
  io.poll();
  ASSERT_EQ(got, std::vector<int>{0});
  // Dropping the stored guard passes the lock to the next waiter, and each poll then runs exactly
  // one more handler.
  guards.clear();
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{0, 1}));
  guards.clear();
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

// A command that throws while holding the lock, and a grant whose command never runs again (its
// executor went away), both hand the lock on.
TEST(ObsLockTest, ThrowingHolderAndAbandonedGrantReleaseTheLock) {
  boost::asio::io_context io;
  ObsLock lock(io.get_executor());
  std::vector<int> order;
  auto failing = [&]() -> boost::asio::awaitable<void> {
    auto guard = co_await lock.async_lock(boost::asio::use_awaitable);
    order.push_back(1);
    throw std::runtime_error("command failed");
  };
  auto next = [&]() -> boost::asio::awaitable<void> {
    auto guard = co_await lock.async_lock(boost::asio::use_awaitable);
    order.push_back(2);
  };
  // The completion handler swallows the exception. The guard is destroyed during unwinding, which
  // releases the lock so `next` can take it.
  boost::asio::co_spawn(io, failing(), [](std::exception_ptr) {});
  boost::asio::co_spawn(io, next(), boost::asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  auto holder = lock.try_lock();
  ASSERT_TRUE(holder.owns_lock());
  {
    boost::asio::io_context gone;
    // The handler is bound to an io_context that is never run. On release the lock is granted to
    // this waiter, so it stays taken while `gone` exists.
    lock.async_lock(boost::asio::bind_executor(gone, [](ObsLockGuard) { ADD_FAILURE() << "never runs"; }));
    holder.release();  // granted to a waiter whose executor never runs it
    EXPECT_FALSE(lock.try_lock().owns_lock());
  }
  // When `gone` is destroyed its unrun handler goes with it, and the test expects the lock to be
  // free again afterwards.
  EXPECT_TRUE(lock.try_lock().owns_lock());
}

// obs_ws_url validates first, then writes the trimmed host in one form: localhost in lower case,
// every IPv6 loopback spelling as bracketed [::1], and IPv4 unchanged.
TEST(ObsClientPure, AddressesInCanonicalForm) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string url;
  };
  const Case cases[] = {
      {"127.0.0.1", 4455, "ws://127.0.0.1:4455"},
      {" ::1 ", 4455, "ws://[::1]:4455"},
      {"0:0:0:0:0:0:0:1", 4455, "ws://[::1]:4455"},
      {"LOCALHOST", 4455, "ws://localhost:4455"},
      {" LocalHost\t", 80, "ws://localhost:80"},
      {"127.255.255.254", 65535, "ws://127.255.255.254:65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(obs_ws_url({c.host, c.port, true}).value(), c.url) << c.host;
  // Settings are validated first: brackets and remote hosts never get an address.
  EXPECT_EQ(obs_ws_url({"[::1]", 4455, true}).error(), kHostText);
  EXPECT_EQ(obs_ws_url({"192.168.1.10", 4455, true}).error(), kHostText);
  EXPECT_EQ(obs_ws_url({"127.0.0.1", 0, true}).error(), kPortText);
}

TEST(ObsClientPure, AuthenticationText) {
  // Fixed inputs and expected outputs pin the result, including a password with non-ASCII
  // characters and a call with all three inputs empty. Any change in how the three strings are
  // combined shows up here.
  EXPECT_EQ(obs_auth_string("supersecretpassword", "lM1RjvfjCEpLh8pW7cgHQfPIbOoZZ2PVhtyP9Rzg8oi=",
                            "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
            "MDCDCSYIWCzBnHsajU5H0pkHtmoNQkEVTr21aoTCFGE=");
  EXPECT_EQ(obs_auth_string("Tajne-hasło_123", "d6CQtmhl0W9nWSzxoQSkSCSmH4y6GqzJtdw0fuaIdHI=",
                            "kKWhvyR+8R3tuhdw2xTZVt8hwwXSVuahTddXHsDU0+4="),
            "E3Ql5eJ2XkkM80yXmPqDv2FPqfXXINzk+rpal5E0BSU=");
  EXPECT_EQ(obs_auth_string("", "", ""), "XEB0z23rR/W2r5xf4+C70OQrlZb+iKxU1ca275h+DyA=");
}

TEST(ObsClientPure, TransportErrorTexts) {
  const std::string refused =
      "Nie można połączyć z OBS. Uruchom OBS Studio, włącz serwer WebSocket i sprawdź port 4455.";
  const std::string auth = "OBS odrzucił uwierzytelnienie. Sprawdź hasło serwera WebSocket.";
  // Texts are matched by content. Refused connections in different platforms' wording map to one
  // message, authentication failures (close code 4009 included) map to another, and anything else
  // passes through unchanged after a prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"Connection refused", refused},
      {"No connection could be made because the target machine actively refused it.", refused},
      {"IO error: (os error 10061)", refused},
      {"Authentication Failed", auth},
      {"closed with code 4009", auth},
      {"Connection reset by peer", "Błąd połączenia z OBS: Connection reset by peer"},
      {"Mixed CASE text", "Błąd połączenia z OBS: Mixed CASE text"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(obs_error_text(in), out) << in;
}

TEST(ObsClientPure, NumbersKeepTheirKind) {
  // obs_is_unsigned is true only for an unsigned-integer JSON value equal to the number. The float
  // 7.0, the string "7" and a null pointer all fail, and obs_member on an array gives a null
  // pointer.
  EXPECT_TRUE(obs_is_unsigned(&*Json::parse("[7]").begin(), 7));
  EXPECT_FALSE(obs_is_unsigned(&*Json::parse("[7.0]").begin(), 7));
  EXPECT_FALSE(obs_is_unsigned(&*Json::parse("[\"7\"]").begin(), 7));
  EXPECT_FALSE(obs_is_unsigned(nullptr, 7));
  EXPECT_EQ(obs_member(Json::parse("[1]"), "op"), nullptr);
  // Members are written in name order whatever order they were added in.
  Json m = Json::object();
  m["op"] = 1u;
  m["d"] = Json::object();
  // "d" is written before "op" although it was added after.
  EXPECT_EQ(m.dump(), R"({"d":{},"op":1})");
}

}  // namespace
}  // namespace vexo::obs
