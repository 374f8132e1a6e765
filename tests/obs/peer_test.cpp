// The password store against the real Secret Service, and the client against real OBS Studio.
// Both come from scripts/services (10-keyring.sh, 30-obs.sh); without them these tests skip
// (and fail when CI=true).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "obs/obs_client.hpp"
#include "obs/obs_password.hpp"
#include "support/require_service.hpp"
#include "test_util.hpp"

namespace vexo::obs {
namespace {

using platform::CredentialBackend;
using platform::CredentialError;
using platform::CredentialErrorKind;
using platform::CredentialResult;
using platform::CredentialStoreSetup;
using Result = std::expected<std::string, std::string>;

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

#define REQUIRE_KEYRING()                                                                   \
  VEXO_REQUIRE_SERVICE(env("VEXO_TEST_KEYRING_DIR") && env("DBUS_SESSION_BUS_ADDRESS"),   \
                       "no test keyring: VEXO_TEST_KEYRING_DIR / DBUS_SESSION_BUS_ADDRESS are not set " \
                       "(scripts/services/10-keyring.sh start)")

#define REQUIRE_OBS()                                                                       \
  VEXO_REQUIRE_SERVICE(env("VEXO_TEST_OBS_PORT") && env("VEXO_TEST_OBS_PASSWORD"),          \
                       "no test OBS Studio: VEXO_TEST_OBS_PORT / VEXO_TEST_OBS_PASSWORD are not set " \
                       "(scripts/services/30-obs.sh start)")

// Wraps the real store and counts its reads.
class CountingBackend final : public CredentialBackend {
 public:
  explicit CountingBackend(std::shared_ptr<CredentialBackend> inner) : inner_(std::move(inner)) {}
  CredentialResult<std::string> get_password(const std::string& s, const std::string& a) override {
    ++reads;
    return inner_->get_password(s, a);
  }
  CredentialResult<void> set_password(const std::string& s, const std::string& a, std::string_view p) override {
    return inner_->set_password(s, a, p);
  }
  CredentialResult<void> delete_credential(const std::string& s, const std::string& a) override {
    return inner_->delete_credential(s, a);
  }
  std::atomic<int> reads{0};

 private:
  std::shared_ptr<CredentialBackend> inner_;
};

// A store whose every operation fails the way a system store can, for the texts.
class FailingBackend final : public CredentialBackend {
 public:
  CredentialResult<std::string> get_password(const std::string&, const std::string&) override {
    return std::unexpected(CredentialError{CredentialErrorKind::PlatformFailure, "odczyt zablokowany"});
  }
  CredentialResult<void> set_password(const std::string&, const std::string&, std::string_view) override {
    return std::unexpected(CredentialError{CredentialErrorKind::PlatformFailure, "zapis zablokowany"});
  }
  CredentialResult<void> delete_credential(const std::string&, const std::string&) override {
    return std::unexpected(CredentialError{CredentialErrorKind::PlatformFailure, "usuwanie zablokowane"});
  }
};

class ObsPassword : public ::testing::Test {
 protected:
  void settings(bool remember) { ASSERT_TRUE(write_obs_settings(path, {"127.0.0.1", 4455, remember})); }
  test::TempDir dir;
  std::filesystem::path path = dir / "obs-settings.json";
};

TEST_F(ObsPassword, NothingStored) {
  REQUIRE_KEYRING();
  ASSERT_TRUE(delete_obs_password());
  EXPECT_TRUE(delete_obs_password()) << "a missing credential counts as deleted";
  EXPECT_FALSE(has_obs_password());
  settings(true);
  EXPECT_EQ(resolve_obs_password(path, std::nullopt).value(), std::nullopt);
  EXPECT_EQ(resolve_obs_password(path, "").value(), std::nullopt);
  // No settings file: the defaults remember the password.
  EXPECT_EQ(resolve_obs_password(dir / "none.json", std::nullopt).value(), std::nullopt);
}

TEST_F(ObsPassword, StoredReplacedAndResolved) {
  REQUIRE_KEYRING();
  settings(true);
  ASSERT_TRUE(save_obs_password("pierwsze"));
  ASSERT_TRUE(save_obs_password("Zażółć gęślą jaźń"));
  EXPECT_TRUE(has_obs_password());
  EXPECT_EQ(resolve_obs_password(path, std::nullopt).value(), "Zażółć gęślą jaźń");
  EXPECT_EQ(resolve_obs_password(path, "").value(), "Zażółć gęślą jaźń") << "an empty argument is not given";
  EXPECT_EQ(resolve_obs_password(path, " ").value(), " ") << "a given password is used unchanged";
  EXPECT_EQ(resolve_obs_password(path, "inne").value(), "inne");

  // A damaged settings file matters only when the store would be asked.
  test::write_file(path, "{");
  EXPECT_EQ(resolve_obs_password(path, "inne").value(), "inne");
  EXPECT_TRUE(resolve_obs_password(path, std::nullopt).error().starts_with("Plik ustawień OBS jest uszkodzony: "));

  ASSERT_TRUE(delete_obs_password());
  EXPECT_FALSE(has_obs_password());
}

TEST_F(ObsPassword, StoredEmptyPasswordCountsAsNone) {
  REQUIRE_KEYRING();
  settings(true);
  ASSERT_TRUE(save_obs_password(""));
  EXPECT_FALSE(has_obs_password());
  EXPECT_EQ(resolve_obs_password(path, std::nullopt).value(), std::nullopt);
  ASSERT_TRUE(delete_obs_password());
}

TEST_F(ObsPassword, NotRememberedMeansNeverRead) {
  REQUIRE_KEYRING();
  auto real = platform::init_credential_store();
  ASSERT_TRUE(real) << real.error().message;
  auto counting = std::make_shared<CountingBackend>(*real);
  CredentialStoreSetup store([counting] { return CredentialResult<std::shared_ptr<CredentialBackend>>(counting); });
  ASSERT_TRUE(save_obs_password("tajne", store));
  settings(false);
  EXPECT_EQ(resolve_obs_password(path, std::nullopt, store).value(), std::nullopt);
  EXPECT_EQ(counting->reads, 0);
  settings(true);
  EXPECT_EQ(resolve_obs_password(path, std::nullopt, store).value(), "tajne");
  EXPECT_EQ(counting->reads, 1);
  ASSERT_TRUE(delete_obs_password(store));
}

// The one set-up attempt happens once even when threads race to it, and its failure stays.
TEST(ObsPasswordStore, FailedSetUpIsRememberedForEveryOperation) {
  std::atomic<int> attempts{0};
  CredentialStoreSetup store([&] {
    ++attempts;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return CredentialResult<std::shared_ptr<CredentialBackend>>(
        std::unexpected(CredentialError{CredentialErrorKind::PlatformFailure, "no Secret Service"}));
  });
  std::vector<std::thread> threads;
  std::atomic<int> false_answers{0};
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { false_answers += has_obs_password(store) ? 0 : 1; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(false_answers, 4);

  const std::string unavailable =
      "Magazyn poświadczeń Windows jest niedostępny: No default store has been set, so cannot search or create entries";
  test::TempDir dir;
  EXPECT_EQ(save_obs_password("x", store).error(), unavailable);
  EXPECT_EQ(delete_obs_password(store).error(), unavailable);
  EXPECT_EQ(resolve_obs_password(dir / "obs-settings.json", std::nullopt, store).error(), unavailable);
  EXPECT_EQ(resolve_obs_password(dir / "obs-settings.json", "podane", store).value(), "podane");
  EXPECT_EQ(attempts, 1);
}

TEST(ObsPasswordStore, StoreFailureTexts) {
  auto failing = std::make_shared<FailingBackend>();
  CredentialStoreSetup store([failing] { return CredentialResult<std::shared_ptr<CredentialBackend>>(failing); });
  test::TempDir dir;
  EXPECT_EQ(save_obs_password("x", store).error(), "Nie udało się zapisać hasła OBS w Windows: zapis zablokowany");
  EXPECT_EQ(delete_obs_password(store).error(),
            "Nie udało się usunąć hasła OBS z magazynu Windows: usuwanie zablokowane");
  EXPECT_FALSE(has_obs_password(store));
  EXPECT_EQ(resolve_obs_password(dir / "obs-settings.json", std::nullopt, store).error(),
            "Nie udało się odczytać hasła OBS z magazynu Windows: odczyt zablokowany");
}

// ---- real OBS Studio ---------------------------------------------------------------------------

class RealObs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = env("VEXO_TEST_OBS_PORT")) port = static_cast<std::uint16_t>(std::stoi(p));
    if (const char* p = env("VEXO_TEST_OBS_PASSWORD")) password = p;
  }
  void settings(std::string host = "127.0.0.1", bool remember = false) {
    ASSERT_TRUE(write_obs_settings(path, {std::move(host), port, remember}));
  }
  // Connects, sends one request, closes; the compact responseData or the error text.
  Result request(std::optional<std::string> pw, std::string type, Json data = Json::object()) {
    return test::run([&]() -> Awaitable<Result> {
      auto c = co_await obs_connect(path, pw);
      if (!c) co_return std::unexpected(c.error());
      auto r = co_await obs_request(*c, type, data);
      if (!r) co_return std::unexpected(r.error());
      co_await obs_close(std::move(*c));
      co_return r->dump();
    }());
  }

  std::uint16_t port = 0;
  std::string password;
  test::TempDir dir;
  std::filesystem::path path = dir / "obs-settings.json";
};

TEST_F(RealObs, GetVersionWithTheRightPassword) {
  REQUIRE_OBS();
  for (const char* host : {"127.0.0.1", "localhost"}) {
    settings(host);
    auto r = request(password, "GetVersion");
    ASSERT_TRUE(r) << host << ": " << r.error();
    auto v = Json::parse(*r);
    EXPECT_TRUE(v["obsVersion"].is_string()) << *r;
    EXPECT_TRUE(v["obsWebSocketVersion"].get<std::string>().starts_with("5.")) << *r;
    EXPECT_EQ(v["rpcVersion"], 1u);
  }
}

TEST_F(RealObs, WrongAndMissingPassword) {
  REQUIRE_OBS();
  settings();
  // OBS closes with 4009 "Authentication failed." after a wrong authentication text.
  EXPECT_EQ(request(password + "x", "GetVersion"),
            std::unexpected(std::string("OBS zamknął połączenie: Authentication failed. (4009). Sprawdź hasło WebSocket.")));
  EXPECT_EQ(request(std::nullopt, "GetVersion"),
            std::unexpected(std::string("OBS wymaga hasła WebSocket. Wpisz hasło z ustawień OBS Studio.")));
}

TEST_F(RealObs, RefusedRequestCarriesCommentAndCode) {
  REQUIRE_OBS();
  settings();
  Json data = Json::object();
  data["sceneName"] = "Nie ma takiej sceny";
  EXPECT_EQ(request(password, "SetCurrentProgramScene", data),
            std::unexpected(std::string("OBS: No source was found by the name of `Nie ma takiej sceny`. (kod 600)")));
  EXPECT_EQ(request(password, "NoSuchRequest"),
            std::unexpected(std::string("OBS: Your request type is not valid. (kod 204)")));
}

TEST_F(RealObs, RememberedPasswordFromTheKeyring) {
  REQUIRE_OBS();
  REQUIRE_KEYRING();
  settings("127.0.0.1", true);
  ASSERT_TRUE(save_obs_password(password));
  auto r = request(std::nullopt, "GetSceneList");
  ASSERT_TRUE(delete_obs_password());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(Json::parse(*r)["currentProgramSceneName"], "Scena główna");
}

}  // namespace
}  // namespace vexo::obs
