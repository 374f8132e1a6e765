// Round trips against the real OBS Studio of the test services and its test collection: one
// command's connection (connect with authentication + GetVersion + close), and the whole
// obs_get_snapshot command as the OBS page calls it (lock, connect, its requests, close), beside
// the same requests sent one after another. Prints figures, asserts nothing.
//   eval "$(bash scripts/services/30-obs.sh start)"; build-*/bench/obs/obs_roundtrip_bench [runs]
#include <utility>  // first: Boost 1.74's awaitable.hpp needs std::exchange
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <random>
#include <vector>

#include "obs/obs_client.hpp"
#include "obs/obs_commands.hpp"

using namespace vexo::obs;
using Clock = std::chrono::steady_clock;

namespace {

struct Sample {
  double connect_ms = 0;
  double total_ms = 0;
  std::string error;
};

Awaitable<Sample> one_round(std::filesystem::path settings, std::string password) {
  Sample s;
  const auto t0 = Clock::now();
  auto c = co_await obs_connect(settings, password);
  if (!c) {
    s.error = c.error();
    co_return s;
  }
  s.connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  auto r = co_await obs_request(*c, std::string("GetVersion"), Json::object());
  if (!r) {
    s.error = r.error();
    co_return s;
  }
  co_await obs_close(std::move(*c));
  s.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  co_return s;
}

// The snapshot's requests strictly one after another, for comparison with the command.
Awaitable<Sample> sequential_snapshot(std::filesystem::path settings, std::string password) {
  Sample s;
  const auto t0 = Clock::now();
  auto c = co_await obs_connect(settings, password);
  if (!c) {
    s.error = c.error();
    co_return s;
  }
  (void)co_await obs_request(*c, std::string("GetVersion"), Json::object());
  auto scenes = co_await obs_request(*c, std::string("GetSceneList"), Json::object());
  if (!scenes) {
    s.error = scenes.error();
    co_return s;
  }
  Json items_data = Json::object();
  items_data["sceneName"] = (*scenes)["currentProgramSceneName"];
  (void)co_await obs_request_optional(*c, std::string("GetSceneItemList"), std::move(items_data));
  auto inputs = co_await obs_request(*c, std::string("GetInputList"), Json::object());
  if (!inputs) {
    s.error = inputs.error();
    co_return s;
  }
  for (const auto& input : (*inputs)["inputs"]) {
    Json mute_data = Json::object();
    mute_data["inputName"] = input["inputName"];
    (void)co_await obs_request_optional(*c, std::string("GetInputMute"), std::move(mute_data));
  }
  (void)co_await obs_request_optional(*c, std::string("GetStreamStatus"), Json::object());
  (void)co_await obs_request_optional(*c, std::string("GetRecordStatus"), Json::object());
  co_await obs_close(std::move(*c));
  s.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  co_return s;
}

Awaitable<Sample> snapshot_command(ObsState& state, std::string password) {
  Sample s;
  const auto t0 = Clock::now();
  auto r = co_await obs_get_snapshot(state, password);
  if (!r) s.error = r.error();
  s.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  co_return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* port = std::getenv("VEXO_TEST_OBS_PORT");
  const char* password = std::getenv("VEXO_TEST_OBS_PASSWORD");
  if (!port || !password) {
    std::fprintf(stderr, "VEXO_TEST_OBS_PORT / VEXO_TEST_OBS_PASSWORD not set (scripts/services/30-obs.sh start)\n");
    return 2;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  auto dir = std::filesystem::temp_directory_path() / ("obs-bench-" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(dir);
  const auto settings = dir / "obs-settings.json";
  if (auto ok = write_obs_settings(settings, {"127.0.0.1", static_cast<std::uint16_t>(std::atoi(port)), false}); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 1;
  }

  boost::asio::io_context io;
  ObsState state(settings, io.get_executor());
  auto measure = [&](auto make) -> std::vector<double> {
    std::vector<double> total;
    // One warm-up round, not counted.
    for (int i = 0; i <= runs; ++i) {
      auto fut = boost::asio::co_spawn(io, make(), boost::asio::use_future);
      io.restart();
      io.run();
      Sample sample = fut.get();
      if (!sample.error.empty()) {
        std::fprintf(stderr, "run %d failed: %s\n", i, sample.error.c_str());
        return {};
      }
      if (i > 0) total.push_back(sample.total_ms);
    }
    return total;
  };
  auto print = [](const char* what, const std::vector<double>& v) {
    std::printf("  %-42s: median %.2f ms, min %.2f ms, max %.2f ms\n", what, median(v),
                *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  };

  std::vector<double> connect;
  auto round = measure([&] {
    return [](std::filesystem::path p, std::string pw, std::vector<double>* c) -> Awaitable<Sample> {
      Sample s = co_await one_round(p, pw);
      c->push_back(s.connect_ms);
      co_return s;
    }(settings, password, &connect);
  });
  auto snapshot = measure([&] { return snapshot_command(state, password); });
  auto sequential = measure([&] { return sequential_snapshot(settings, password); });
  std::filesystem::remove_all(dir);
  if (round.empty() || snapshot.empty() || sequential.empty()) return 1;
  connect.erase(connect.begin());  // the warm-up round
  std::printf("obs round trips over %d runs each (127.0.0.1:%s)\n", runs, port);
  print("connect + handshake + auth", connect);
  print("connect + GetVersion + close", round);
  print("obs_get_snapshot (command)", snapshot);
  print("same requests one after another", sequential);
  return 0;
}
