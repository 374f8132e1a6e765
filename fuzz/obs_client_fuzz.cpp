// obs-websocket messages and the response readers: the real client talks to a loopback peer that
// sends the fuzzed bytes. The first input byte picks what the rest is:
//   0: raw frame bytes written after a proper upgrade (any opcode, length, mask, fragmentation);
//   1: text frames, one per line, sent in order after the upgrade; "@ID1" to "@ID4" become the
//      ids of the client's requests, so answers can match;
//   2: the raw HTTP answer to the upgrade request.
// The client connects, sends one request, then two more written together, the first of them
// adding a fourth when its answer comes (as the snapshot does), reads once more and closes.
// Whatever arrives, every call ends with a value or a text, and every value it hands out can be
// copied and printed (the client bounds how deep a peer may nest); the sanitizers and Beast's own
// assertions (the fuzz build keeps them) catch the rest. The client runs on a thread with a 1 MiB
// stack, as the program's threads get on Windows, so a value deep enough to overflow a recursive
// copy there fits well within the input length scripts/fuzz.sh allows (seed m1_deep).
#include <utility>  // before Asio's awaitable, which uses std::exchange without it
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "fuzz_support.hpp"
#include "obs/obs_client.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using vexo::obs::Json;

void replace_all(std::string& s, std::string_view from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// Sends what the input says, then ends its side and reads until the client goes away.
void serve(tcp::socket socket, unsigned mode, std::string body, std::uint64_t first_id) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (mode == 2) {
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    beast::http::read(socket, buffer, request, ec);
    if (!ec) net::write(socket, net::buffer(body), ec);
  } else {
    beast::websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(ec);
    if (!ec && mode == 0) {
      net::write(ws.next_layer(), net::buffer(body), ec);
    } else if (!ec) {
      replace_all(body, "@ID1", "vcd-GetVersion-" + std::to_string(first_id));
      replace_all(body, "@ID2", "vcd-GetSceneList-" + std::to_string(first_id + 1));
      replace_all(body, "@ID3", "vcd-GetStreamStatus-" + std::to_string(first_id + 2));
      replace_all(body, "@ID4", "vcd-GetInputMute-" + std::to_string(first_id + 3));
      std::size_t start = 0;
      while (!ec && start <= body.size()) {
        auto end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        ws.text(true);
        ws.write(net::buffer(body.data() + start, end - start), ec);
        start = end + 1;
      }
    }
    socket = std::move(ws.next_layer());
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // The client may be waiting for us to end the TCP connection (a WebSocket close), while we wait
  // for it: a short receive limit breaks that tie.
  const timeval limit{0, 20000};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  socket.native_non_blocking(false, ec);
  char sink[4096];
  while (::recv(socket.native_handle(), sink, sizeof sink, 0) > 0) {
  }
}

// One peer thread for the whole run (a thread per input would cost more than the input).
struct Peer {
  struct Job {
    unsigned mode;
    std::string body;
    std::uint64_t first_id;
  };

  net::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(net::ip::address_v4::loopback(), 0)};
  std::filesystem::path settings;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Job> job;
  bool served = false;
  std::thread thread{[this] { loop(); }};

  Peer() {
    auto dir = std::filesystem::temp_directory_path() / ("vexo-fuzz-obs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    settings = dir / "obs-settings.json";
    std::ofstream(settings) << R"({"host":"127.0.0.1","port":)" << acceptor.local_endpoint().port()
                            << R"(,"rememberPassword":false})";
    thread.detach();  // lives as long as the process
  }

  void loop() {
    for (;;) {
      Job next;
      {
        std::unique_lock lk(mutex);
        changed.wait(lk, [&] { return job.has_value(); });
        next = std::move(*job);
        job.reset();
      }
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (!ec) serve(std::move(socket), next.mode, std::move(next.body), next.first_id);
      std::lock_guard lk(mutex);
      served = true;
      changed.notify_all();
    }
  }

  void start(Job next) {
    std::lock_guard lk(mutex);
    job = std::move(next);
    served = false;
    changed.notify_all();
  }

  void wait() {
    std::unique_lock lk(mutex);
    changed.wait(lk, [&] { return served; });
  }
};

// What a caller may do with a value it got: copy it and print it, both recursive.
std::string copied_and_printed(const Json& value) {
  Json copy = value;
  return copy.dump(-1, ' ', false, Json::error_handler_t::replace);
}

vexo::obs::Awaitable<void> client(std::filesystem::path settings) {
  using vexo::fuzz::check;
  auto c = co_await vexo::obs::obs_connect(settings, std::string("hasło"), {2000ms, 2000ms, 2000ms});
  if (!c) {
    check(!c.error().empty(), "a failed connect says why");
    co_return;
  }
  auto first = co_await vexo::obs::obs_request(*c, "GetVersion", Json::object());
  if (first) check(!copied_and_printed(*first).empty(), "an answer can be copied and printed");
  else check(!first.error().empty(), "a failed request says why");
  {
    vexo::obs::ObsPipeline p(*c);
    const auto scenes = p.add("GetSceneList", Json::object());
    const auto stream = p.add("GetStreamStatus", Json::object());
    std::optional<std::size_t> mute;
    p.on_answer(scenes, [&](const Json& r) { mute = p.add("GetInputMute", Json{{"inputName", r}}); });
    for (auto turn : {std::optional(scenes), std::optional(stream), std::optional<std::size_t>()}) {
      if (!turn) turn = mute;  // the last turn, when the scene list's answer added it
      if (!turn) break;
      auto taken = co_await p.take(*turn);
      if (*turn == scenes && taken) check(mute.has_value(), "a successful answer has been reacted to");
      if (taken) check(!copied_and_printed(*taken).empty(), "an answer can be copied and printed");
      else check(!taken.error().empty(), "a failed turn says why");
    }
  }
  auto more = co_await vexo::obs::obs_read_message(*c, 1ms);
  (void)more;
  co_await vexo::obs::obs_close(std::move(*c));
}

// Runs `body` to its end on a thread with a 1 MiB stack.
void on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t thread;
  auto start = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, start, const_cast<std::function<void()>*>(&body)) != 0) std::abort();
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Peer* peer = new Peer;  // never destroyed: its thread runs until the process ends
  if (size == 0) return 0;
  peer->start({static_cast<unsigned>(data[0] % 3), std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
               vexo::obs::obs_request_counter.load()});
  on_small_stack([&] {
    // Destroyed before waiting for the peer, so no socket of the client outlives the call.
    net::io_context io;
    auto done = net::co_spawn(io, client(peer->settings), net::use_future);
    io.run();
    done.get();
  });
  peer->wait();
  return 0;
}
