#pragma once
// Hosts and addresses fixed when the program is built. Defined by a generated translation unit
// (cmake/build_settings.cpp.in), so the product and the tests link the same code with their
// own values.
#include <string_view>

namespace vexo {

struct BuildSettings {
  std::string_view panel_url;           // the panel's login page, https, path "/login"
  std::string_view bridge_host;         // pseudo-host that bridge navigations go to
  std::string_view local_scheme;        // custom scheme of the embedded pages
  std::string_view maker_domain;
  std::string_view discord_domain;
  std::string_view google_signin_host;
  std::string_view tiktok_signin_host;
  std::string_view spotify_signin_host;
  std::string_view profile_host;        // the TikTok web host is "www." + this
  std::string_view invitation_host;
  std::string_view tipping_host;
  std::string_view updater_pubkey;      // minisign public key, Base64
  std::string_view updater_endpoint;
};

const BuildSettings& build_settings();

}  // namespace vexo
