/*
 * Manages the controller's output-device choice. Device ids are derived by hashing labels, and the
 * backend's devices are listed in display order. The saved choice lives in memory behind a lock
 * and on disk as native-audio.json. Construction builds the download client, creates the config
 * folder and loads the file if it parses. Saving changes the in-memory choice first, then rewrites
 * the whole file from a copy, so the lock is not held during file I/O.
 */
#include "native_tts/controller.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include "common/fill.hpp"
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/system_text.hpp"
#include "common/text.hpp"

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace vexo::native_tts {
namespace {

// Device ids are hashed under this namespace, the terminating zero byte included.
constexpr unsigned char kDeviceIdNamespace[] = "vexo-orvel-native-audio-v2";
// All 27 bytes, the terminating zero included, are fed to the hash, so changing this text changes
// every device id.
static_assert(sizeof(kDeviceIdNamespace) == 27);

// Full Unicode lower-case mapping (final sigma included), locale-independent.
std::string unicode_lower(std::string_view text) {
  // Lowers under the root locale, so the result does not depend on the user's locale (for example,
  // "I" becomes "i" even under a Turkish locale).
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() tells a failed read apart from the normal stop at end of file, which sets only eofbit
  // and failbit.
  if (in.bad()) return std::nullopt;
  return text;
}

// Descriptor I/O on both systems; on Windows the C runtime's wide-path open, so every letter of
// the user's folder name reaches the file system.
#ifdef _WIN32
int open_for_writing(const std::filesystem::path& path) {
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
long long write_some(int fd, const char* data, std::size_t size) {
  // _write takes an unsigned count, so each call is capped at 1 GiB and the caller's loop writes
  // the rest.
  return ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
int close_file(int fd) { return ::_close(fd); }
#else
int open_for_writing(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}
long long write_some(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }
int close_file(int fd) { return ::close(fd); }
#endif

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view text) {
  int fd = open_for_writing(path);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    long long n = write_some(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // A write interrupted by a signal is retried; partial writes advance done, and the loop
      // continues.
      if (errno == EINTR) continue;
      // errno is saved before close_file, which may overwrite it.
      int err = errno;
      close_file(fd);
      return std::unexpected(errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a delayed write error, so a failed close fails the save.
  if (close_file(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace

std::string output_device_id(std::string_view label) {
  static const bool sodium_ready = sodium_init() >= 0;
  (void)sodium_ready;  // SHA-256 works without it; the call only picks faster code
  // Trimming and lowering first make "Speakers " and "speakers" give the same id; devices with
  // equal labels therefore share an id.
  const std::string lowered = unicode_lower(trim_unicode(label));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, kDeviceIdNamespace, sizeof(kDeviceIdNamespace));
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(lowered.data()), lowered.size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  std::string id;
  static constexpr char kHex[] = "0123456789abcdef";
  // Only the first 10 digest bytes are kept, each written high nibble first: a byte 0xA3 gives
  // "a3", for 20 characters in all.
  for (int i = 0; i < 10; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 15];
  }
  return id;
}

// position counts every device from 1, named or not, so an unnamed third device gets 3.
std::string unnamed_device_label(std::size_t position) { return fill("Urządzenie audio {}", position); }

std::expected<std::vector<AudioDeviceEntry>, std::string> list_output_devices(
    audio::AudioBackend& backend, const std::optional<std::string>& selected_id) {
  std::optional<std::string> default_name;
  // The default is recognised by name, so every device whose label equals the default's name is
  // marked; none is marked when the backend reports no default.
  if (auto def = backend.default_output()) default_name = def->name;

  auto devices = backend.output_devices();
  if (!devices) return std::unexpected(devices.error());

  struct Keyed {
    AudioDeviceEntry entry;
    std::string key;
  };
  std::vector<Keyed> list;
  std::size_t position = 0;
  for (const auto& d : *devices) {
    ++position;
    Keyed k;
    k.entry.name = d.name ? *d.name : unnamed_device_label(position);
    k.entry.id = output_device_id(k.entry.name);
    k.entry.isDefault = default_name && *default_name == k.entry.name;
    // Selection compares hashed ids, so a saved choice finds its device again across restarts as
    // long as the device's label stays the same.
    k.entry.isSelected = selected_id && *selected_id == k.entry.id;
    k.key = unicode_lower(k.entry.name);
    list.push_back(std::move(k));
  }
  // std::string compares bytes as unsigned char: UTF-8 byte order, a prefix first.
  std::stable_sort(list.begin(), list.end(), [](const Keyed& a, const Keyed& b) {
    if (a.entry.isDefault != b.entry.isDefault) return a.entry.isDefault;
    return a.key < b.key;
  });
  std::vector<AudioDeviceEntry> out;
  out.reserve(list.size());
  for (auto& k : list) out.push_back(std::move(k.entry));
  return out;
}

std::optional<std::string> read_saved_device_id(const NativeAudioSettings& settings) {
  return settings.outputDeviceId;
}

std::expected<NativeAudioSettings, std::string> parse_native_audio_settings(std::string_view text) {
  using nlohmann::json;
  // UTF-8 validity is checked before anything else looks at the text.
  if (!is_valid_utf8(text)) return std::unexpected(std::string("not UTF-8"));
  // The JSON reader would skip a byte-order mark; the file format does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("byte-order mark"));
  // The JSON reader takes a zero byte for the end of the input and would ignore what follows;
  // JSON text never holds one.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("zero byte"));
  // Counts the member's keys because the parsed object keeps only one value per key, so a
  // duplicate would otherwise pass unnoticed.
  int seen = 0;
  json::parser_callback_t count_member = [&seen](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 means members of the top-level object; the same key inside a nested value is not
    // counted.
    if (event == json::parse_event_t::key && depth == 1 && parsed == "outputDeviceId") ++seen;
    return true;
  };
  json value = json::parse(text.begin(), text.end(), count_member, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(std::string("not JSON"));
  // A null value means no saved device, a string is the id, and any other type is an error; an
  // absent member leaves the default of none.
  auto member = [](const json& v) -> std::expected<std::optional<std::string>, std::string> {
    if (v.is_null()) return std::optional<std::string>();
    if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
    return std::unexpected(std::string("outputDeviceId must be a string or null"));
  };
  NativeAudioSettings settings;
  if (value.is_object()) {
    if (seen > 1) return std::unexpected(std::string("duplicate field `outputDeviceId`"));
    auto it = value.find("outputDeviceId");
    if (it != value.end()) {
      auto id = member(*it);
      if (!id) return std::unexpected(id.error());
      settings.outputDeviceId = std::move(*id);
    }
    return settings;
  }
  // A one-element array holding a string or null is taken as the bare value; every other array and
  // every scalar fails.
  if (value.is_array() && value.size() == 1) {
    auto id = member(value[0]);
    if (!id) return std::unexpected(id.error());
    settings.outputDeviceId = std::move(*id);
    return settings;
  }
  return std::unexpected(std::string("not a settings object"));
}

std::expected<std::string, std::string> serialize_native_audio_settings(const NativeAudioSettings& settings) {
  nlohmann::ordered_json j;
  // No saved device is written as null, so the key is always present; dump(2) puts the member on
  // its own line, indented two spaces.
  j["outputDeviceId"] = settings.outputDeviceId ? nlohmann::ordered_json(*settings.outputDeviceId) : nullptr;
  try {
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::shared_ptr<NativeTtsController>, std::string> native_tts_controller_new(
    const platform::App& app, NativeTtsOptions options) {
  auto client = TtsHttpClient::build(HttpClientConfig{options.http_time_limit, std::string(kTtsUserAgent)});
  if (!client) return std::unexpected(client.error());

  auto dir = app.app_config_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(error_code_text(ec));
  auto path = *dir / kNativeAudioFileName;

  // A missing or broken file means no saved device; it is left as it is.
  NativeAudioSettings settings;
  // A read or parse failure leaves the default settings, and the file is left as it is.
  if (auto text = read_file(path)) {
    if (auto parsed = parse_native_audio_settings(*text)) settings = std::move(*parsed);
  }

  // The generation starts at 0 and the playback slot starts empty; a null options.audio falls back
  // to the SDL2 backend.
  auto controller = std::make_shared<NativeTtsController>(NativeTtsController{
      app,
      std::move(path),
      std::move(*client),
      std::make_shared<std::atomic<std::uint64_t>>(0),
      std::make_shared<CurrentPlaybackSlot>(),
      std::make_shared<AudioSettingsLock>(std::move(settings)),
      options.audio ? std::move(options.audio) : audio::sdl_audio_backend(),
  });
  return controller;
}

std::expected<void, std::string> save_native_audio_settings(NativeTtsController& controller,
                                                            std::optional<std::string> new_id) {
  NativeAudioSettings snapshot;
  // The in-memory choice changes before the file is written, so later reads see it even if the
  // file write below fails.
  bool usable = controller.audio_settings->write([&](NativeAudioSettings& s) {
    s.outputDeviceId = std::move(new_id);
    snapshot = s;
  });
  if (!usable) return std::unexpected(std::string("Nie można zapisać urządzenia audio"));

  const auto& path = controller.settings_path;
  // The folder is created again here, in case it has been removed since start.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(error_code_text(ec));
  }
  auto text = serialize_native_audio_settings(snapshot);
  if (!text) return std::unexpected(text.error());
  return write_whole_file(path, *text);
}

}  // namespace vexo::native_tts
