// Page messages: the input is the text a page's channel end sends, {"doc","href","id","request"},
// read and dispatched as the web view's endpoint does, against a small command table without
// windows. A message that names a call (text `doc`, numeric `id`) gets exactly one answer, never
// none and never two, and the answer can be printed as the endpoint prints it. Everything runs on
// a thread with a 1 MiB stack, as the program's threads get on Windows, so a value from the page
// that were copied or printed recursively would overflow it (from about 3,000 levels here) well
// within the input length that seed deep_args, 10,000 levels deep, lets the fuzzer reach (without
// -max_len, libFuzzer caps inputs at the largest seed's size).
// Lone UTF-16 surrogate escapes: a text that the strict reader takes (it refuses every lone one)
// reads the same through the mending reader, with nothing flagged. The input's first bytes are
// also read as UTF-16 code units of two page strings, written as a page writes them, so that lone
// halves and pairs meet in every order: each string reads as expected, only a lone half flags.
#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/app.hpp"
#include "platform/app_core.hpp"
#include "platform/commands.hpp"

namespace {

using vexo::fuzz::check;
using Json = nlohmann::json;
using namespace vexo::platform;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Whether two values are equal, walked without recursion (operator== recurses per level).
bool same(const Json& a, const Json& b) {
  std::vector<std::pair<const Json*, const Json*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->type() != y->type() || x->size() != y->size()) return false;
    if (x->is_object()) {
      for (auto it = x->begin(), jt = y->begin(); it != x->end(); ++it, ++jt) {
        if (it.key() != jt.key()) return false;
        todo.emplace_back(&*it, &*jt);
      }
    } else if (x->is_array()) {
      for (std::size_t i = 0; i < x->size(); ++i) todo.emplace_back(&(*x)[i], &(*y)[i]);
    } else if (x->is_string()) {
      if (x->get_ref<const std::string&>() != y->get_ref<const std::string&>()) return false;
    } else if (!(*x == *y)) {  // a scalar
      return false;
    }
  }
  return true;
}

// A text the strict reader takes holds no lone surrogate: the mending reader must read it the
// same and flag nothing.
void check_mending(std::string_view text, const Json& strict) {
  if (strict.is_discarded()) return;
  bool flagged = false;
  const Json mended = parse_page_json(text, [&](std::span<const std::string>, std::string_view) { flagged = true; });
  check(!flagged, "a text without lone surrogates has nothing flagged");
  check(same(strict, mended), "a text without lone surrogates reads as it stands");
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | c >> 6);
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | c >> 12);
    out += char(0x80 | (c >> 6 & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | c >> 18);
    out += char(0x80 | (c >> 12 & 0x3F));
    out += char(0x80 | (c >> 6 & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

void append_escape(std::string& out, unsigned unit, bool upper) {
  char buf[8];
  std::snprintf(buf, sizeof buf, upper ? "\\u%04X" : "\\u%04x", unit);
  out += buf;
}

// A page's string as its JSON.stringify writes it, and what it must read as.
struct PageString {
  std::string json;      // the quoted JSON text
  std::string expected;  // UTF-8, each lone surrogate as U+FFFD
  bool lone = false;
};

// Each input byte is one UTF-16 code unit: its top two bits pick printable ASCII, a high
// surrogate, a low surrogate or another character (a control one or a letter beyond ASCII). The
// ends of both surrogate ranges come from the smallest values, so they turn up often; bit 5 of a
// high surrogate writes its pair as the character rather than as two escapes.
struct Unit {
  unsigned value;
  bool as_character;
};
PageString page_string(std::string_view bytes) {
  static constexpr unsigned kHigh[] = {0xD800, 0xDBFF, 0xD83D}, kLow[] = {0xDC00, 0xDFFF, 0xDE00};
  std::vector<Unit> units;
  for (unsigned char b : bytes) {
    const unsigned low = b & 0x3F;
    switch (b >> 6) {
      case 0: units.push_back({0x20 + low, false}); break;
      case 1: units.push_back({low < 3 ? kHigh[low] : 0xD800 + low * 0x10 + (low & 0xF), (low & 0x20) != 0}); break;
      case 2: units.push_back({low < 3 ? kLow[low] : 0xDC00 + low * 0x10 + (low & 0xF), false}); break;
      default: units.push_back({low < 0x20 ? low : 0x100 + low * 0x40, false}); break;
    }
  }
  PageString out;
  out.json = "\"";
  for (std::size_t i = 0; i < units.size(); ++i) {
    const unsigned u = units[i].value;
    const bool high = u >= 0xD800 && u <= 0xDBFF, lowu = u >= 0xDC00 && u <= 0xDFFF;
    if (high && i + 1 < units.size() && units[i + 1].value >= 0xDC00 && units[i + 1].value <= 0xDFFF) {
      // A pair: the page may write it as the character or as two escapes; both read the same.
      const bool as_character = units[i].as_character;
      const unsigned next = units[++i].value;
      const char32_t c = 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00);
      if (as_character) {
        append_utf8(out.json, c);
      } else {
        append_escape(out.json, u, u & 1);
        append_escape(out.json, next, next & 1);
      }
      append_utf8(out.expected, c);
    } else if (high || lowu) {
      append_escape(out.json, u, u & 1);
      out.expected += kReplacement;
      out.lone = true;
    } else if (u < 0x20) {
      append_escape(out.json, u, false);
      out.expected += char(u);
    } else {
      if (u == '"' || u == '\\') out.json += '\\';
      append_utf8(out.json, u);
      append_utf8(out.expected, u);
    }
  }
  out.json += '"';
  return out;
}

// Two arguments made from the input as page strings: each reads as expected, a lone surrogate
// flags its own argument (the first such one) and a pair never flags one. Built the way the
// channel end sends it: the request is text within the message.
void check_page_strings(std::string_view bytes) {
  const auto half = bytes.size() / 2;
  const PageString p = page_string(bytes.substr(0, half)), q = page_string(bytes.substr(half));
  const std::string text = R"({"cmd":"obs_args","args":{"p":)" + p.json + R"(,"q":)" + q.json + "}}";
  auto request = read_page_request(Json{{"doc", "d"}, {"id", 1}, {"request", text}}.dump());
  check(request.has_value(), "a generated call is read");
  const PageCall& call = request->call;
  check(call.name == "obs_args" && call.name_as_sent, "a generated call's name reads as sent");
  check(call.args.is_object() && call.args.size() == 2, "a generated call has its two arguments");
  check(call.args["p"] == p.expected && call.args["q"] == q.expected, "a page string reads as expected");
  const char* flagged = p.lone ? "p" : q.lone ? "q" : nullptr;
  if (!flagged) check(!call.unreadable_arg, "a string without lone surrogates is not flagged");
  else check(call.unreadable_arg && call.unreadable_arg->first == flagged, "a lone surrogate flags its argument");
}

// The program's side: a few commands that take arguments in every way the readers offer, one
// that tries to answer three times, and one that takes nothing. None copies an argument.
App& fuzz_app() {
  static App app = [] {
    App a = App::headless("fuzz.page");
    a.core().set_command_handlers(
        [](std::string_view command, const CommandCaller& caller) {
          return caller.window_label == "obs" && caller.local &&
                 (command.starts_with("obs_") || command.starts_with("plugin:"));
        },
        [](const App&, CommandInvocation& inv) {
          if (inv.name == "obs_args") {
            if (auto s = inv.string_arg("s"); !s) inv.reject(s.error());
            else if (auto i = inv.integer_arg("i"); !i) inv.reject(i.error());
            else if (auto n = inv.integer_arg<std::int32_t>("n"); !n) inv.reject(n.error());
            else if (auto b = inv.bool_arg("b"); !b) inv.reject(b.error());
            else if (auto o = inv.optional_string_arg("o"); !o) inv.reject(o.error());
            else inv.resolve(nlohmann::ordered_json{{"s", *s}, {"i", *i}, {"n", *n}, {"b", *b}, {"o", o->value_or("")}});
            return true;
          }
          if (inv.name == "obs_twice") {
            inv.resolve(inv.args.is_object() ? inv.args.size() : 0);
            inv.reject("second");
            inv.resolve(nullptr);
            return true;
          }
          return false;  // any other: not found
        });
    return a;
  }();
  return app;
}

// Reads the message and, when it names a call, dispatches it as the endpoint does.
void run(std::string_view message) {
  // Long strings add nothing here that short ones do not show.
  check_page_strings(message.substr(0, 512));

  // Whether the message names a call, as the strict reader sees it (a message it takes holds no
  // lone surrogate, so nothing in it is flagged).
  const Json strict = Json::parse(message, nullptr, false);
  check_mending(message, strict);
  const bool names_call = strict.is_object() && strict.contains("doc") && strict["doc"].is_string() &&
                          strict.contains("id") && strict["id"].is_number();
  std::optional<std::string> strict_request;
  if (names_call && strict.contains("request") && strict["request"].is_string())
    strict_request = strict["request"].get<std::string>();

  auto request = read_page_request(message);
  if (names_call) check(request.has_value(), "a message that names a call is read");
  if (!request) return;
  check(request->id.is_number(), "a call's number is a number");
  if (strict_request) check_mending(*strict_request, Json::parse(*strict_request, nullptr, false));

  CommandCaller caller{"obs", "obs", false, "vexo://localhost/obs.html"};
  caller.local = request->href && request->href->starts_with("vexo://localhost/");
  int answers = 0;
  dispatch_page_command(fuzz_app(), std::move(request->call), std::move(caller), [&](nlohmann::ordered_json reply) {
    ++answers;
    check(reply.is_object() && reply.size() == 1 && (reply.contains("ok") || reply.contains("error")),
          "an answer is {ok} or {error}");
    if (reply.contains("error")) check(reply["error"].is_string(), "an error is text");
    // As the endpoint writes it into the page.
    (void)reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  });
  check(answers == 1, "a named call gets exactly one answer");
}

// One thread with a 1 MiB stack for the whole run, which runs each input's work to its end (a
// thread per input would cost far more than the input).
class SmallStack {
 public:
  SmallStack() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1 << 20);
    pthread_t thread;
    auto start = [](void* self) -> void* {
      static_cast<SmallStack*>(self)->loop();
      return nullptr;
    };
    if (pthread_create(&thread, &attr, start, this) != 0) std::abort();
    pthread_detach(thread);  // lives as long as the process
    pthread_attr_destroy(&attr);
  }

  void run(const std::function<void()>& body) {
    std::unique_lock lk(mutex_);
    job_ = &body;
    changed_.notify_all();
    changed_.wait(lk, [&] { return job_ == nullptr; });
  }

 private:
  void loop() {
    for (;;) {
      std::unique_lock lk(mutex_);
      changed_.wait(lk, [&] { return job_ != nullptr; });
      (*job_)();
      job_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void()>* job_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = vexo::fuzz::text(data, size);
  static SmallStack* stack = new SmallStack;  // never destroyed: its thread runs until the process ends
  fuzz_app();                                 // built once, off the small stack
  stack->run([&] { run(message); });
  return 0;
}
