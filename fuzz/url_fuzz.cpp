// Addresses from pages: an address that parses serialises to a text that parses to the same
// address, and every decision the program takes on it is the same for both. A clip address that
// passes the check is exactly the panel's clip path. The input is "address" or
// "base\nrelative" (a link resolved against its page).
#include <regex>
#include <string>

#include "common/build_settings.hpp"
#include "common/url.hpp"
#include "fuzz_support.hpp"
#include "native_tts/tts_playback.hpp"
#include "shell/multi_chat.hpp"
#include "shell/router.hpp"

namespace {

using vexo::Url;
using vexo::fuzz::check;

std::string panel_host() {
  auto panel = Url::parse(vexo::build_settings().panel_url);
  return panel ? panel->host() : std::string();
}

struct Decisions {
  bool bridge;
  std::optional<std::string> action;
  bool external_only, allowed, flag;
  std::optional<std::string> external_target;
  std::optional<std::string> clip;  // the accepted audio address
  std::optional<std::string> chat, overlay;  // what the multi-chat windows would load
  bool operator==(const Decisions&) const = default;
};

Decisions decide(const Url& url) {
  static const std::string host = panel_host();
  Decisions d{vexo::shell::is_bridge_request(url), vexo::shell::bridge_action(url),
              vexo::shell::is_external_only_url(url), vexo::shell::is_navigation_allowed(url, host),
              vexo::shell::query_flag(url), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  if (auto t = vexo::shell::external_link_target(url, host)) d.external_target = t->str();
  if (auto r = vexo::native_tts::validate_tts_request(url)) {
    d.clip = r->audio_url.str();
    static const std::regex clip_path("/media/tts/VE-[A-F0-9]{10}(\\.mp3)?");
    const std::string prefix = "https://" + host;
    check(d.clip->starts_with(prefix) && std::regex_match(d.clip->substr(prefix.size()), clip_path),
          "an accepted clip address is exactly the panel's clip path");
  }
  for (auto [chosen, out] : {std::pair{vexo::shell::multi_chat_url(url), &d.chat},
                             std::pair{vexo::shell::multi_chat_overlay_url(url), &d.overlay}}) {
    if (!chosen) continue;
    *out = chosen->str();
    check((chosen->scheme() == "https" || chosen->scheme() == "http") && !chosen->host().empty(),
          "chat windows load only web addresses");
  }
  return d;
}

void round_trip(const Url& url) {
  const std::string text = url.str();
  auto again = Url::parse(text);
  check(again.has_value(), "a serialised address parses");
  check(again->str() == text, "serialising is stable");
  check(decide(*again) == decide(url), "decisions are the same after a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vexo::fuzz::text(data, size);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) {
    if (auto url = Url::parse(input)) round_trip(*url);
    return 0;
  }
  if (auto base = Url::parse(input.substr(0, newline))) {
    round_trip(*base);
    if (auto joined = base->join(input.substr(newline + 1))) round_trip(*joined);
  }
  return 0;
}
