// Round trip of one OBS command's connection against the real OBS Studio of the test services:
// connect (with authentication) + GetVersion + close. Prints figures, asserts nothing.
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
  auto r = co_await obs_request(*c, "GetVersion", Json::object());
  if (!r) {
    s.error = r.error();
    co_return s;
  }
  co_await obs_close(std::move(*c));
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
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 25;
  auto dir = std::filesystem::temp_directory_path() / ("obs-bench-" + std::to_string(std::random_device()()));
  std::filesystem::create_directories(dir);
  const auto settings = dir / "obs-settings.json";
  if (auto ok = write_obs_settings(settings, {"127.0.0.1", static_cast<std::uint16_t>(std::atoi(port)), false}); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 1;
  }

  boost::asio::io_context io;
  std::vector<double> connect, total;
  // One warm-up round, not counted.
  for (int i = 0; i <= runs; ++i) {
    auto fut = boost::asio::co_spawn(io, one_round(settings, password), boost::asio::use_future);
    io.restart();
    io.run();
    Sample s = fut.get();
    if (!s.error.empty()) {
      std::fprintf(stderr, "run %d failed: %s\n", i, s.error.c_str());
      std::filesystem::remove_all(dir);
      return 1;
    }
    if (i == 0) continue;
    connect.push_back(s.connect_ms);
    total.push_back(s.total_ms);
  }
  std::filesystem::remove_all(dir);
  std::printf("obs round trip over %d runs (127.0.0.1:%s)\n", runs, port);
  std::printf("  connect + handshake + auth : median %.2f ms, min %.2f ms, max %.2f ms\n", median(connect),
              *std::min_element(connect.begin(), connect.end()), *std::max_element(connect.begin(), connect.end()));
  std::printf("  + GetVersion + close       : median %.2f ms, min %.2f ms, max %.2f ms\n", median(total),
              *std::min_element(total.begin(), total.end()), *std::max_element(total.begin(), total.end()));
  return 0;
}
