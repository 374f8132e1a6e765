// Prints the resident memory of the process while the updater downloads a package, checks its
// prehashed signature and installs it: the resident size (VmRSS) before, its highest sample
// during the download, and the growth, with the time taken. The package (500 MiB by default)
// is made while it is sent by the local HTTPS panel in this process, from one 1 MiB block, and
// signed with a key made for the run; it replaces a stand-in program file in a temporary folder.
//
//   build/bench/updater/bench_update_download [MiB]
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/updater.hpp"
#include "support/https_panel.hpp"
#include "support/minisign_signer.hpp"

namespace fs = std::filesystem;
using vexo::testing::base64;
using vexo::testing::HttpsPanel;
using vexo::testing::PanelRequest;
using vexo::testing::PanelResponse;

namespace {

// A /proc/self/status field in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return -1;
}

// A key pair for the run: the public key as the updater takes it, and a prehashed signer.
struct RunKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> pk{};
  std::array<unsigned char, 64> sk{};

  RunKey() {
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(id.data(), id.size());
  }

  std::string public_key() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return base64("untrusted comment: bench key\n" + base64(raw) + "\n");
  }

  std::string sign_hash(const unsigned char* hash, size_t len, const std::string& comment) const {
    std::string sig = "ED";
    sig.append(reinterpret_cast<const char*>(id.data()), id.size());
    unsigned char s[64];
    crypto_sign_detached(s, nullptr, hash, len, sk.data());
    sig.append(reinterpret_cast<const char*>(s), sizeof s);
    std::string global_msg(reinterpret_cast<const char*>(s), sizeof s);
    global_msg += comment;
    unsigned char g[64];
    crypto_sign_detached(g, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                         sk.data());
    return "untrusted comment: bench\n" + base64(sig) + "\ntrusted comment: " + comment + "\n" +
           base64(std::string_view(reinterpret_cast<const char*>(g), sizeof g)) + "\n";
  }
};

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500;
  if (sodium_init() < 0 || mib == 0 || mib > 512) {
    std::fprintf(stderr, "usage: %s [MiB, 1..512]\n", argv[0]);
    return 2;
  }
  const uint64_t size = mib << 20;
  std::string block(1 << 20, '\0');
  randombytes_buf(block.data(), block.size());

  RunKey key;
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  for (uint64_t i = 0; i < mib; ++i)
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(block.data()), block.size());
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, hash, sizeof hash);
  const std::string signature = base64(key.sign_hash(hash, sizeof hash, "bench package"));

  HttpsPanel server;
  server.use_for_curl();
  server.route("/pkg", [&](const PanelRequest&) {
    PanelResponse r;
    r.stream_length = size;
    r.stream = [&](uint64_t offset) { return offset < size ? block : std::string(); };
    return r;
  });
  server.route("/small", [&](const PanelRequest&) { return PanelResponse::with_status(200, "x"); });

  const fs::path dir = fs::temp_directory_path() / ("vexo-bench-update-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path program = dir / "program";
  std::ofstream(program) << "the program as installed";

  vexo::platform::UpdaterSettings settings;
  settings.endpoints = {HttpsPanel::url("/api/{{target}}")};
  settings.pubkey = key.public_key();
  settings.executable = program;
  vexo::platform::UpdaterBuilder builder(settings, "2.0.7", "vexo-bench/1");
  auto updater = builder.build();
  if (!updater) {
    std::fprintf(stderr, "updater: %s\n", updater.error().c_str());
    return 1;
  }
  // A first small download, so that TLS and the HTTP client are set up before measuring.
  (void)updater->download_verified({"2.0.8", {}, {}, HttpsPanel::url("/small"), signature}, {}, {});

  const long before = status_kib("VmRSS");
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done) {
      long now = status_kib("VmRSS");
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  uint64_t received = 0;
  const auto start = std::chrono::steady_clock::now();
  auto installed = updater->install({"2.0.8", {}, {}, HttpsPanel::url("/pkg"), signature},
                                    [&](size_t n, std::optional<uint64_t>) { received += n; }, {});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  done = true;
  sampler.join();
  const long after = status_kib("VmRSS");
  const uint64_t on_disk = fs::file_size(program);
  fs::remove_all(dir);
  if (!installed) {
    std::fprintf(stderr, "download: %s\n", installed.error().c_str());
    return 1;
  }
  std::printf("package                 %llu MiB (received %llu, installed %llu bytes)\n",
              static_cast<unsigned long long>(mib), static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(on_disk));
  std::printf("time                    %.2f s (%.0f MiB/s, download, signature check and install)\n", seconds,
              static_cast<double>(mib) / seconds);
  std::printf("VmRSS before            %ld KiB\n", before);
  std::printf("VmRSS peak during       %ld KiB (+%ld KiB)\n", peak.load(), peak.load() - before);
  std::printf("VmRSS after             %ld KiB\n", after);
  std::printf("VmHWM of the process    %ld KiB\n", status_kib("VmHWM"));
  return 0;
}
