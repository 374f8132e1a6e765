/*
 * Reads, checks and writes the OBS settings file and builds the shared ObsState. The file is a
 * JSON object with host, port and rememberPassword. parse_obs_settings rejects a byte-order mark
 * and repeated top-level keys, then obs_settings_from_json accepts that object or a three-element
 * array and names the expected type in its errors. load_obs_settings gives defaults when the file
 * is absent and checks loaded values with validate_obs_settings, which allows only loopback hosts
 * and a nonzero port. write_obs_settings validates, writes a temporary file, then removes the old
 * file and renames the new one through replaceable SettingsFileOps.
 */
#include "obs/obs_state.hpp"

#include <array>
#include <boost/asio/ip/address_v6.hpp>
#include <cerrno>
#include <cstdio>
#include "common/fill.hpp"
#include <optional>
#include <set>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "common/system_text.hpp"
#include "common/text.hpp"
#include "platform/app.hpp"

namespace vexo::obs {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The record name used in shape errors, e.g. "invalid length 2, expected struct ObsSettings with 3
// elements".
constexpr std::string_view kRecord = "struct ObsSettings";

// How the reader names a value it did not expect.
std::string describe(const json& v) {
  // Numbers appear as their JSON text and strings keep their JSON quotes, so the string a reads
  // as: string "a".
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fill("boolean `{}`", v.get<bool>() ? "true" : "false");
    case json::value_t::number_unsigned:
    case json::value_t::number_integer: return fill("integer `{}`", v.dump());
    case json::value_t::number_float: return fill("floating point `{}`", v.dump());
    case json::value_t::string: return fill("string {}", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::expected<std::string, std::string> host_from(const json& v) {
  if (!v.is_string()) return std::unexpected(fill("invalid type: {}, expected a string", describe(v)));
  return v.get<std::string>();
}

std::expected<std::uint16_t, std::string> port_from(const json& v) {
  // Only unsigned JSON integers pass; nlohmann stores non-negative integer literals as unsigned,
  // so -1 reaches the signed branch as an invalid value, 70000 fails the 65535 check, and 80.0 is
  // a type error.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > 65535) return std::unexpected(fill("invalid value: integer `{}`, expected u16", n));
    return static_cast<std::uint16_t>(n);
  }
  if (v.is_number_integer()) return std::unexpected(fill("invalid value: integer `{}`, expected u16", v.dump()));
  return std::unexpected(fill("invalid type: {}, expected u16", describe(v)));
}

std::expected<bool, std::string> flag_from(const json& v) {
  if (!v.is_boolean()) return std::unexpected(fill("invalid type: {}, expected a boolean", describe(v)));
  return v.get<bool>();
}

// Strict dotted quad: four decimal parts of 1 to 3 digits, no leading zeros, each at most 255.
std::optional<std::array<int, 4>> parse_ipv4(std::string_view s) {
  std::array<int, 4> out{};
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) value = value * 10 + (s[i++] - '0');
    size_t len = i - start;
    // Rejects an empty part, a leading zero such as "01", and values such as 256.
    if (len == 0 || (len > 1 && s[start] == '0') || value > 255) return std::nullopt;
    out[static_cast<size_t>(part)] = value;
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

bool is_ipv6_loopback(std::string_view s) {
  // Textual IPv6 only: no brackets, no zone index.
  if (s.empty() || s.find_first_of("[]%") != std::string_view::npos) return false;
  boost::system::error_code ec;
  // The error-code overload reports bad text through ec instead of throwing.
  auto a = boost::asio::ip::make_address_v6(std::string(s), ec);
  // A nonzero scope id is refused, so only the plain loopback address passes.
  return !ec && a.is_loopback() && a.scope_id() == 0;
}

#ifdef _WIN32
std::FILE* open_file(const fs::path& p, const wchar_t* mode) { return _wfopen(p.c_str(), mode); }
#define VEXO_MODE(m) L##m
#else
std::FILE* open_file(const fs::path& p, const char* mode) { return std::fopen(p.c_str(), mode); }
#define VEXO_MODE(m) m
#endif

std::expected<std::string, std::string> read_all(const fs::path& p) {
  // errno is cleared first so that a failure which leaves it at zero is reported as EIO rather
  // than with a stale value.
  errno = 0;
  std::FILE* f = open_file(p, VEXO_MODE("rb"));
  if (!f) return std::unexpected(errno_text(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    // A short read means end of file or an error; ferror below tells which.
    if (n < sizeof buf) break;
  }
  int err = std::ferror(f) ? (errno ? errno : EIO) : 0;
  std::fclose(f);
  if (err) return std::unexpected(errno_text(err));
  return out;
}

std::error_code write_all(const fs::path& p, std::string_view bytes) {
  errno = 0;
  std::FILE* f = open_file(p, VEXO_MODE("wb"));
  if (!f) return {errno, std::generic_category()};
  size_t n = std::fwrite(bytes.data(), 1, bytes.size(), f);
  int err = n != bytes.size() ? (errno ? errno : EIO) : 0;
  // A failing fclose counts as a write failure, since buffered bytes are flushed there.
  if (std::fclose(f) != 0 && !err) err = errno ? errno : EIO;
  return err ? std::error_code(err, std::generic_category()) : std::error_code();
}

bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  // Any status error counts as absent, so loading such a path gives defaults instead of an error.
  return !ec && fs::exists(st);
}

}  // namespace

ObsSettings default_obs_settings() { return ObsSettings{}; }

std::expected<std::shared_ptr<ObsState>, std::string> obs_state_new(const platform::App& app) {
  auto dir = app.app_config_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // The config directory and its parents are created before the state exists, so later settings
  // writes need only create the file.
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(error_code_text(ec));
  return std::make_shared<ObsState>(*dir / kObsSettingsFileName, app.runtime().get_executor());
}

std::expected<void, std::string> validate_obs_settings(const ObsSettings& settings) {
  // The checks run on the trimmed, ASCII-lowercased host; the stored host is not changed.
  const std::string host = ascii_lower(trim_unicode(settings.host));
  bool local = host == "localhost" || is_ipv6_loopback(host);
  if (!local) {
    if (auto v4 = parse_ipv4(host)) local = (*v4)[0] == 127;
  }
  if (!local) {
    return std::unexpected(std::string(
        "Ze względów bezpieczeństwa wersja 0.3.0 obsługuje wyłącznie lokalny OBS (localhost, 127.0.0.1 lub ::1)."));
  }
  // The port is 16-bit unsigned, so zero is the only value out of range.
  if (settings.port == 0) return std::unexpected(std::string("Port OBS musi mieścić się w zakresie 1–65535."));
  return {};
}

std::expected<ObsSettings, std::string> obs_settings_from_json(const json& value) {
  ObsSettings out;
  // The array form is positional: [host, port, rememberPassword], e.g. ["localhost", 4455, false].
  if (value.is_array()) {
    if (value.size() != 3) {
      return std::unexpected(fill("invalid length {}, expected {} with 3 elements", value.size(), kRecord));
    }
    auto host = host_from(value[0]);
    if (!host) return std::unexpected(host.error());
    auto port = port_from(value[1]);
    if (!port) return std::unexpected(port.error());
    auto flag = flag_from(value[2]);
    if (!flag) return std::unexpected(flag.error());
    return ObsSettings{std::move(*host), *port, *flag};
  }
  if (!value.is_object()) return std::unexpected(fill("invalid type: {}, expected {}", describe(value), kRecord));
  auto host_it = value.find("host");
  auto port_it = value.find("port");
  auto flag_it = value.find("rememberPassword");
  // Present fields are type-checked before missing ones are reported, so a wrongly typed port is
  // named before a missing host; other keys are ignored.
  if (host_it != value.end()) {
    auto host = host_from(*host_it);
    if (!host) return std::unexpected(host.error());
    out.host = std::move(*host);
  }
  if (port_it != value.end()) {
    auto port = port_from(*port_it);
    if (!port) return std::unexpected(port.error());
    out.port = *port;
  }
  if (flag_it != value.end()) {
    auto flag = flag_from(*flag_it);
    if (!flag) return std::unexpected(flag.error());
    out.remember_password = *flag;
  }
  if (host_it == value.end()) return std::unexpected(std::string("missing field `host`"));
  if (port_it == value.end()) return std::unexpected(std::string("missing field `port`"));
  if (flag_it == value.end()) return std::unexpected(std::string("missing field `rememberPassword`"));
  return out;
}

std::expected<ObsSettings, std::string> parse_obs_settings(std::string_view bytes) {
  // The reader skips a byte-order mark by itself; the settings file must not have one.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("byte order mark at line 1, column 1 is not allowed"));
  }
  // The parser keeps only one value per key, so repeats are caught here: the first repeated known
  // key of the top-level object, which is depth 1, is recorded.
  std::optional<std::string> duplicate;
  std::set<std::string> seen;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if ((key == "host" || key == "port" || key == "rememberPassword") && !seen.insert(key).second && !duplicate) {
        duplicate = key;
      }
    }
    // Returning true keeps every parsed value; the callback only watches keys.
    return true;
  };
  json value;
  try {
    value = json::parse(bytes.begin(), bytes.end(), watch);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (duplicate && value.is_object()) return std::unexpected(fill("duplicate field `{}`", *duplicate));
  return obs_settings_from_json(value);
}

std::expected<std::string, std::string> serialize_obs_settings(const ObsSettings& settings) {
  try {
    // The text is built by hand so that the layout and key order stay fixed; dump quotes and
    // escapes the host and can throw on invalid UTF-8, which becomes the error.
    return "{\n  \"host\": " + json(settings.host).dump() + ",\n  \"port\": " + std::to_string(settings.port) +
           ",\n  \"rememberPassword\": " + (settings.remember_password ? "true" : "false") + "\n}";
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

fs::path obs_settings_temp_path(const fs::path& settings_path) {
  fs::path tmp = settings_path;
  // A name without the dot gets one, e.g. obs.json becomes obs.json.tmp.
  tmp.replace_extension("json.tmp");
  return tmp;
}

std::expected<ObsSettings, std::string> load_obs_settings(const fs::path& settings_path) {
  // Only a file that exists is parsed and validated; defaults are returned unchecked.
  if (!metadata_readable(settings_path)) return default_obs_settings();
  auto bytes = read_all(settings_path);
  if (!bytes) return std::unexpected(fill("Nie udało się odczytać ustawień OBS: {}", bytes.error()));
  auto settings = parse_obs_settings(*bytes);
  if (!settings) return std::unexpected(fill("Plik ustawień OBS jest uszkodzony: {}", settings.error()));
  // Well-formed JSON with a non-local host still fails to load, with the validation text.
  if (auto ok = validate_obs_settings(*settings); !ok) return std::unexpected(ok.error());
  return settings;
}

SettingsFileOps real_settings_file_ops() {
  SettingsFileOps ops;
  ops.remove_file = [](const fs::path& p) -> std::error_code {
    // A file only: unlike filesystem::remove this never takes an empty directory with it.
#ifdef _WIN32
    if (_wunlink(p.c_str()) != 0) return {errno, std::generic_category()};
#else
    if (::unlink(p.c_str()) != 0) return {errno, std::generic_category()};
#endif
    return {};
  };
  ops.rename = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  return ops;
}

std::expected<void, std::string> write_obs_settings(const fs::path& settings_path, const ObsSettings& settings) {
  // The three-argument form lets callers substitute the remove and rename steps.
  return write_obs_settings(settings_path, settings, real_settings_file_ops());
}

std::expected<void, std::string> write_obs_settings(const fs::path& settings_path, const ObsSettings& settings,
                                                    const SettingsFileOps& ops) {
  // Validation runs before anything touches the disk, so rejected settings write nothing.
  if (auto ok = validate_obs_settings(settings); !ok) return std::unexpected(ok.error());
  auto bytes = serialize_obs_settings(settings);
  if (!bytes) return std::unexpected(fill("Nie udało się przygotować ustawień OBS: {}", bytes.error()));
  const fs::path tmp = obs_settings_temp_path(settings_path);
  if (auto ec = write_all(tmp, *bytes)) {
    return std::unexpected(fill("Nie udało się zapisać ustawień OBS: {}", error_code_text(ec)));
  }
  // The old file is removed first so the rename never has to replace an existing file.
  if (metadata_readable(settings_path)) {
    if (auto ec = ops.remove_file(settings_path)) {
      return std::unexpected(fill("Nie udało się zastąpić ustawień OBS: {}", error_code_text(ec)));
    }
  }
  if (auto ec = ops.rename(tmp, settings_path)) {
    return std::unexpected(fill("Nie udało się zatwierdzić ustawień OBS: {}", error_code_text(ec)));
  }
  return {};
}

}  // namespace vexo::obs
