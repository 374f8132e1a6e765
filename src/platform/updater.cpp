#include "platform/updater.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "common/http_route.hpp"
#include "common/http_status.hpp"
#include "common/json_depth.hpp"
#include "common/system_text.hpp"
#include "platform/restart.hpp"
#include "platform/updater_component.hpp"

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vexo::platform {
namespace {

constexpr int kMaxRedirects = 5;
constexpr size_t kMaxReleaseBytes = 1u << 20;  // a release description is a small JSON object
constexpr std::size_t kMaxReleaseDepth = 64;           // it nests three levels; a server sets no deeper ones

// ---- versions and dates ---------------------------------------------------------------------

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<uint64_t> version_number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

// "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)"
bool is_rfc3339(std::string_view s) {
  auto num = [&](size_t at, size_t len, int lo, int hi) {
    if (at + len > s.size() || !is_digits(s.substr(at, len))) return false;
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (s[i] - '0');
    return v >= lo && v <= hi;
  };
  if (s.size() < 20 || !num(0, 4, 0, 9999) || s[4] != '-' || !num(5, 2, 1, 12) || s[7] != '-' ||
      !num(8, 2, 1, 31) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, 0, 23) ||
      s[13] != ':' || !num(14, 2, 0, 59) || s[16] != ':' || !num(17, 2, 0, 60))
    return false;
  size_t i = 19;
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  return i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && num(i + 1, 2, 0, 23) && s[i + 3] == ':' &&
         num(i + 4, 2, 0, 59);
}

#ifdef _WIN32
// A C stream over a file handle, which it owns from here on; on failure the handle is closed.
std::FILE* file_of_handle(HANDLE h, int flags, const char* mode) {
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* file = ::_fdopen(fd, mode);
  if (!file) ::_close(fd);  // closes the handle too
  return file;
}
#endif

// ---- HTTP -------------------------------------------------------------------------------------

struct Curl {
  CURL* h = curl_easy_init();
  ~Curl() {
    if (h) curl_easy_cleanup(h);
  }
};

// The text of an exception caught where it cannot go on.
std::string exception_text(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Where an answer's body goes: kept in memory (small answers) or written to a package file. Only
// an answer whose status is accepted gets its body read at all.
struct Sink {
  std::string text;
  PackageFile* file = nullptr;
  uint64_t received = 0;
  uint64_t cap = 0;
  bool over_cap = false;
  bool write_failed = false;
  std::exception_ptr fault;  // nothing may unwind through libcurl
  CURL* handle = nullptr;
  const ChunkCallback* on_chunk = nullptr;
  std::span<const long> accepted;
  bool answer_accepted = false;  // the answer whose headers ended last has an accepted status
  bool location = false;         // the answer being received names a Location
  long refused_status = 0;       // the answer that was stopped at its headers

  long status() const {
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  bool accepts(long code) const { return std::find(accepted.begin(), accepted.end(), code) != accepted.end(); }
};

// Sees each answer's headers (redirects and interim answers included) and stops the transfer at
// the end of the headers of an answer that is not accepted, before any of its body is read.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto& sink = *static_cast<Sink*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  auto starts_with = [&](std::string_view prefix) {
    return line.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), line.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  };
  if (starts_with("http/")) {  // a new answer's status line
    sink.answer_accepted = false;
    sink.location = false;
  } else if (starts_with("location:")) {
    sink.location = true;
  } else if (line == "\r\n" || line == "\n") {
    const long status = sink.status();
    if (status >= 100 && status < 200) return n;  // interim: the answer follows
    // A redirect that curl follows: its body is skipped, never passed on.
    if (status >= 300 && status < 400 && sink.location) return n;
    sink.answer_accepted = sink.accepts(status);
    if (!sink.answer_accepted) {
      sink.refused_status = status;
      return 0;  // ends the transfer
    }
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto& sink = *static_cast<Sink*>(user);
  const size_t n = size * count;
  try {
    if (!sink.answer_accepted) {  // e.g. a redirect status that curl did not follow
      sink.refused_status = sink.status();
      return 0;
    }
    if (n > sink.cap - sink.received) {
      sink.over_cap = true;
      return 0;  // ends the transfer
    }
    if (sink.file) {
      if (!sink.file->append(data, n)) {
        sink.write_failed = true;
        return 0;
      }
    } else {
      sink.text.append(data, n);
    }
    sink.received += n;
    if (sink.on_chunk && *sink.on_chunk) {
      curl_off_t total = -1;
      curl_easy_getinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
      (*sink.on_chunk)(n, total >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(total)) : std::nullopt);
    }
    return n;
  } catch (...) {
    sink.fault = std::current_exception();
    return 0;
  }
}

struct Fetched {
  long status = 0;
  std::string body;  // when not written to a file; empty for an answer that was not accepted
};

struct Limits {
  std::chrono::milliseconds connect{30000};
  std::optional<std::chrono::milliseconds> total;        // the whole request
  std::optional<std::chrono::milliseconds> no_progress;  // the longest time without a byte
};

// Settings of a transfer that must all be in force before it starts: a libcurl that refuses one
// (too old, or built without it) would otherwise make a request that is not the one meant, for
// example one that may be redirected away from https.
class CurlOptions {
 public:
  explicit CurlOptions(CURL* handle) : handle_(handle) {}
  template <class T>
  void set(CURLoption option, const char* name, T value) {
    if (refused_) return;
    if (const CURLcode rc = curl_easy_setopt(handle_, option, value); rc != CURLE_OK) {
      refused_ = name;
      why_ = rc;
    }
  }
  std::expected<void, std::string> result(const std::string& address) const {
    if (!refused_) return {};
    return std::unexpected("request to " + address + " was not made: libcurl " + curl_version_info(CURLVERSION_NOW)->version +
                           " refused the setting " + refused_ + " (" + curl_easy_strerror(why_) + ")");
  }

 private:
  CURL* handle_;
  const char* refused_ = nullptr;
  CURLcode why_ = CURLE_OK;
};

// One GET over https (redirects to https only, at most kMaxRedirects). An answer whose status is
// not in `accepted` comes back with that status and without its body. The body goes to `file`
// when one is given, else into the answer.
std::expected<Fetched, std::string> https_get(const std::string& address, const std::string& user_agent,
                                              const Limits& limits, uint64_t cap, const char* accept,
                                              std::span<const long> accepted, const ChunkCallback* on_chunk = nullptr,
                                              PackageFile* file = nullptr) {
  Curl curl;
  if (!curl.h) return std::unexpected(std::string("could not create an HTTP request"));
  Sink sink;
  sink.cap = cap;
  sink.file = file;
  sink.handle = curl.h;
  sink.on_chunk = on_chunk;
  sink.accepted = accepted;
  char error[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, (std::string("Accept: ") + accept).c_str()), &curl_slist_free_all);
  CurlOptions options(curl.h);
#define VEXO_SET(option, value) options.set(option, #option, value)
  VEXO_SET(CURLOPT_URL, address.c_str());
  VEXO_SET(CURLOPT_HTTPGET, 1L);
  VEXO_SET(CURLOPT_HTTPHEADER, headers.get());
  VEXO_SET(CURLOPT_USERAGENT, user_agent.c_str());
  VEXO_SET(CURLOPT_PROTOCOLS_STR, "https");
  VEXO_SET(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  VEXO_SET(CURLOPT_SSL_VERIFYPEER, 1L);
  VEXO_SET(CURLOPT_SSL_VERIFYHOST, 2L);
  VEXO_SET(CURLOPT_FOLLOWLOCATION, 1L);
  VEXO_SET(CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  VEXO_SET(CURLOPT_NOSIGNAL, 1L);
  VEXO_SET(CURLOPT_ACCEPT_ENCODING, "");
  VEXO_SET(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
  VEXO_SET(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  if (limits.total) VEXO_SET(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total->count()));
  if (limits.no_progress) {
    VEXO_SET(CURLOPT_LOW_SPEED_LIMIT, 1L);
    VEXO_SET(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<int64_t>(1, (limits.no_progress->count() + 999) / 1000)));
  }
  // A proxy's CONNECT answer is not the server's answer; keep it away from the status check.
  VEXO_SET(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  VEXO_SET(CURLOPT_HEADERFUNCTION, on_header);
  VEXO_SET(CURLOPT_HEADERDATA, &sink);
  VEXO_SET(CURLOPT_WRITEFUNCTION, on_body);
  VEXO_SET(CURLOPT_WRITEDATA, &sink);
  VEXO_SET(CURLOPT_ERRORBUFFER, error);
#undef VEXO_SET
  if (auto set = options.result(address); !set) return std::unexpected(set.error());
  apply_http_route(curl.h);
  const CURLcode rc = curl_easy_perform(curl.h);
  if (sink.fault) return std::unexpected("the transfer from " + address + " was stopped: " + exception_text(sink.fault));
  if (sink.refused_status != 0) return Fetched{sink.refused_status, {}};
  // curl refuses an announced length over the cap before the headers end; an answer that is not
  // accepted is still reported by its status.
  if (rc == CURLE_FILESIZE_EXCEEDED && !sink.over_cap) {
    const long status = sink.status();
    if (status >= 200 && (status < 300 || status >= 400) && !sink.accepts(status)) return Fetched{status, {}};
  }
  if (sink.write_failed) return std::unexpected("the answer of " + address + " could not be stored: " + file->write_error());
  if (sink.over_cap || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected("the answer of " + address + " is larger than " + std::to_string(cap) + " bytes");
  // The first address is https, so only a redirect can lead to another scheme.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL)
    return std::unexpected("request to " + address + " was redirected to an address that is not https");
  if (rc != CURLE_OK)
    return std::unexpected("request to " + address + " failed: " + (error[0] ? std::string(error) : curl_easy_strerror(rc)));
  Fetched out;
  out.status = sink.status();
  out.body = std::move(sink.text);
  return out;
}

std::expected<std::string, std::string> decode_signature(std::string_view base64) {
  std::string out(base64.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_init() < 0 ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), base64.data(), base64.size(),
                        " \t\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != base64.data() + base64.size())
    return std::unexpected(std::string("the release's signature is not valid Base64"));
  out.resize(len);
  return out;
}

std::expected<std::filesystem::path, std::string> running_executable() {
#ifdef _WIN32
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0 || n >= buffer.size()) return std::unexpected(std::string("the program's own path is unknown"));
  buffer.resize(n);
  return std::filesystem::path(buffer);
#else
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("the program's own path is unknown: " + ec.message());
  // Already replaced under us: there is nothing sound to replace.
  if (path.string().ends_with(" (deleted)"))
    return std::unexpected(std::string("the program's own file was removed while it runs"));
  return path;
#endif
}

#ifdef _WIN32
// The installer's file name from its address, and whether it is an .msi.
std::expected<std::pair<std::string, bool>, std::string> installer_name(const Url& source) {
  std::string name = source.path().substr(source.path().find_last_of('/') + 1);
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool msi = lower.ends_with(".msi");
  if (!msi && !lower.ends_with(".exe")) return std::unexpected("the package is neither an .msi nor an .exe installer: " + name);
  if (name.find_first_of("%\\:*?\"<>|") != std::string::npos) name = msi ? "update.msi" : "update.exe";
  return std::pair{name, msi};
}

// The verified installer's file, in a new folder of its own under the temporary folder.
std::expected<PackageFile, std::string> installer_file(const Url& source) {
  auto name = installer_name(source);
  if (!name) return std::unexpected(name.error());
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(error_code_text(ec));
  auto dir = temp / installer_folder_name();
  if (auto made = create_new_folder(dir); !made) return std::unexpected(made.error());
  auto file = PackageFile::create(dir / widen_utf8(name->first));
  if (!file) std::filesystem::remove(dir, ec);
  return file;
}

// Starts the verified installer unattended with progress only. The file stays open without
// write sharing until the installer has started; the caller then ends the program.
std::expected<void, std::string> run_installer(PackageFile package, const Url& source, const std::string& mode) {
  auto name = installer_name(source);
  if (!name) return std::unexpected(name.error());
  const bool msi = name->second;
  const std::filesystem::path file = package.path();
  auto discard = [&](std::string error) -> std::expected<void, std::string> {
    { PackageFile gone = std::move(package); }
    std::error_code ignored;
    std::filesystem::remove(file.parent_path(), ignored);
    return std::unexpected(std::move(error));
  };

  std::wstring flags = mode == "quiet" ? L"/quiet" : mode == "basicUi" ? L"/qb" : L"/passive";
  std::wstring program, params;
  if (msi) {
    // By its full path, so that no folder is searched before System32.
    wchar_t system_dir[MAX_PATH];
    UINT len = GetSystemDirectoryW(system_dir, MAX_PATH);
    if (len == 0 || len >= MAX_PATH)
      return discard("the installer could not be started: " + windows_error_text(GetLastError()));
    program = std::wstring(system_dir, len) + L"\\msiexec.exe";
    params = L"/i \"" + file.wstring() + L"\" " + flags + L" /norestart";
  } else {
    program = file.wstring();
    params = mode == "basicUi" ? L"" : flags;
  }
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = program.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_SHOWNORMAL;
  // A declined elevation prompt ends here too (ERROR_CANCELLED).
  if (!ShellExecuteExW(&info)) return discard("the installer could not be started: " + windows_error_text(GetLastError()));
  // Started: the file is the installer's now.
  return package.keep();
}
#endif

}  // namespace

// ---- placeholders -------------------------------------------------------------------------------

std::string_view updater_target() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string_view updater_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "i686";
#elif defined(__arm__) || defined(_M_ARM)
  return "armv7";
#else
  return "unknown";
#endif
}

std::string fill_endpoint(std::string_view address, std::string_view target, std::string_view arch,
                          std::string_view current_version) {
  auto match_at = [&](size_t at, std::string_view plain, std::string_view encoded) -> size_t {
    if (address.substr(at, plain.size()) == plain) return plain.size();
    if (at + encoded.size() > address.size()) return 0;
    for (size_t i = 0; i < encoded.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(address[at + i])) != encoded[i]) return 0;
    return encoded.size();
  };
  const std::pair<std::string_view, std::string_view> names[] = {
      {"target", target}, {"arch", arch}, {"current_version", current_version}};
  std::string out;
  size_t i = 0;
  while (i < address.size()) {
    bool replaced = false;
    if (size_t open = match_at(i, "{{", "%7b%7b")) {
      for (const auto& [name, value] : names) {
        if (address.substr(i + open, name.size()) != name) continue;
        if (size_t close = match_at(i + open + name.size(), "}}", "%7d%7d")) {
          out += value;
          i += open + name.size() + close;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += address[i++];
  }
  return out;
}

std::optional<Url> parse_endpoint(std::string_view text) {
  std::string encoded;
  for (char c : text) encoded += c == '{' ? std::string("%7B") : c == '}' ? std::string("%7D") : std::string(1, c);
  return Url::parse(encoded);
}

std::expected<ReleaseVersion, std::string> parse_release_version(std::string_view text) {
  const std::string bad = "invalid version \"" + std::string(text) + "\"";
  std::string_view s = text;
  if (s.starts_with('v')) s.remove_prefix(1);
  s = s.substr(0, s.find('+'));  // build metadata does not order versions
  std::string_view core = s.substr(0, s.find('-'));
  ReleaseVersion v;
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::unexpected(bad);
  auto major = version_number(parts[0]), minor = version_number(parts[1]), patch = version_number(parts[2]);
  if (!major || !minor || !patch) return std::unexpected(bad);
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (core.size() < s.size()) {
    for (auto id : split(s.substr(core.size() + 1), '.')) {
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) return std::unexpected(bad);
      v.pre.emplace_back(id);
    }
  }
  const size_t plus = text.find('+');
  if (plus != std::string_view::npos)
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!is_identifier(id)) return std::unexpected(bad);
  return v;
}

int compare_versions(const ReleaseVersion& a, const ReleaseVersion& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  for (size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    const bool xn = is_digits(x), yn = is_digits(y);
    int c;
    if (xn && yn)
      c = x.size() != y.size() ? cmp(x.size(), y.size()) : cmp(x.compare(y), 0);
    else if (xn != yn)
      c = xn ? -1 : 1;  // numeric identifiers come first
    else
      c = cmp(x.compare(y), 0);
    if (c) return c;
  }
  return cmp(a.pre.size(), b.pre.size());
}

std::expected<std::optional<UpdateRecord>, std::string> parse_release(std::string_view body,
                                                                      std::string_view current_version,
                                                                      std::string_view target,
                                                                      std::string_view arch) {
  // Nesting is bounded before the text is read: no value deeper than kMaxReleaseDepth is built, so
  // nothing that copies, compares or prints a value can run out of stack on what a server sent.
  if (json_too_deep_at(body, kMaxReleaseDepth))
    return std::unexpected("the release description is nested deeper than " + std::to_string(kMaxReleaseDepth) + " levels");
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return std::unexpected(std::string("the release description is not a JSON object"));
  auto text = [&](const nlohmann::json& obj, const char* key) -> std::expected<std::optional<std::string>, std::string> {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::unexpected(std::string("the release's \"") + key + "\" is not a string");
    return it->get<std::string>();
  };

  auto version = text(json, "version");
  if (!version) return std::unexpected(version.error());
  if (!*version) return std::unexpected(std::string("the release description has no \"version\""));
  auto announced = parse_release_version(**version);
  if (!announced) return std::unexpected(announced.error());
  auto current = parse_release_version(current_version);
  if (!current) return std::unexpected("the running program's " + current.error());
  if (compare_versions(*announced, *current) <= 0) return std::optional<UpdateRecord>{};

  UpdateRecord record;
  record.version = **version;
  auto notes = text(json, "notes");
  if (!notes) return std::unexpected(notes.error());
  record.notes = *notes;
  auto date = text(json, "pub_date");
  if (!date) return std::unexpected(date.error());
  if (*date && !is_rfc3339(**date)) return std::unexpected("the release's \"pub_date\" is not an RFC 3339 date: " + **date);
  record.pub_date = *date;

  // A per-platform entry wins over the top-level package.
  const nlohmann::json* source = &json;
  const std::string key = std::string(target) + "-" + std::string(arch);
  if (auto platforms = json.find("platforms"); platforms != json.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return std::unexpected(std::string("the release's \"platforms\" is not an object"));
    if (auto entry = platforms->find(key); entry != platforms->end()) {
      if (!entry->is_object()) return std::unexpected("the release's entry for " + key + " is not an object");
      source = &*entry;
    }
  }
  auto url = text(*source, "url");
  if (!url) return std::unexpected(url.error());
  if (!*url) return std::unexpected("the release has no package for " + key);
  auto parsed = Url::parse(**url);
  if (!parsed || parsed->scheme() != "https" || !parsed->has_host())
    return std::unexpected("the release's package address is not an https address: " + **url);
  record.url = parsed->str();
  auto signature = text(*source, "signature");
  if (!signature) return std::unexpected(signature.error());
  record.signature = signature->value_or("");
  return std::optional<UpdateRecord>(std::move(record));
}

// ---- the updater --------------------------------------------------------------------------------

UpdaterBuilder::UpdaterBuilder(UpdaterSettings settings, std::string current_version, std::string user_agent)
    : settings_(std::move(settings)), current_version_(std::move(current_version)), user_agent_(std::move(user_agent)) {}

UpdaterBuilder& UpdaterBuilder::pubkey(std::string key) {
  settings_.pubkey = std::move(key);
  return *this;
}

std::expected<void, std::string> UpdaterBuilder::endpoints(std::vector<Url> list) {
  for (const auto& url : list)
    if (url.scheme() != "https") return std::unexpected("the update endpoint must be an https address: " + url.str());
  endpoints_ = std::move(list);
  return {};
}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
  return *this;
}

std::expected<Updater, std::string> UpdaterBuilder::build() const {
  Updater u;
  if (endpoints_) {
    u.endpoints_ = *endpoints_;
  } else {
    for (const auto& text : settings_.endpoints) {
      auto url = parse_endpoint(text);
      if (!url || url->scheme() != "https") return std::unexpected("the update endpoint is not an https address: " + text);
      u.endpoints_.push_back(std::move(*url));
    }
  }
  if (u.endpoints_.empty()) return std::unexpected(std::string("no update endpoint is configured"));
  auto key = parse_minisign_public_key(settings_.pubkey);
  if (!key) return std::unexpected("the updater's public key is unusable: " + key.error());
  if (auto v = parse_release_version(current_version_); !v)
    return std::unexpected("the running program's " + v.error());
  u.key_ = *key;
#ifndef _WIN32
  if (settings_.executable.empty()) {
    auto exe = running_executable();
    if (!exe) return std::unexpected(exe.error());
    u.executable_ = *exe;
  } else {
    u.executable_ = settings_.executable;
  }
#endif
  u.settings_ = settings_;
  u.current_version_ = current_version_;
  u.timeout_ = timeout_;
  u.user_agent_ = user_agent_;
  return u;
}

std::expected<std::optional<UpdateRecord>, std::string> Updater::check() const {
  try {
    // A package download cut by a kill or a crash leaves its file; it goes at the next check.
    // So does an old program kept by a process ended while it waited for the new version, once
    // this one has shown that it works.
    if (!executable_.empty()) {
      remove_package_leftovers(executable_);
      if (has_come_up()) remove_kept_programs(executable_);
    }
    const Url& endpoint = endpoints_.front();
    const std::string address = fill_endpoint(endpoint.str(), updater_target(), updater_arch(), current_version_);
    Limits limits{timeout_, timeout_, std::nullopt};
    static constexpr long kAccepted[] = {200, 204};
    auto fetched = https_get(address, user_agent_, limits, kMaxReleaseBytes, "application/json", kAccepted);
    if (!fetched) return std::unexpected(fetched.error());
    if (fetched->status == 204) return std::optional<UpdateRecord>{};
    if (fetched->status != 200)
      return std::unexpected("the update endpoint answered " + http_status_text(fetched->status));
    return parse_release(fetched->body, current_version_, updater_target(), updater_arch());
  } catch (...) {
    return std::unexpected("the update check was stopped: " + exception_text(std::current_exception()));
  }
}

std::expected<PackageFile, std::string> Updater::download_verified(const UpdateRecord& update,
                                                                   const ChunkCallback& on_chunk,
                                                                   const DownloadDoneCallback& on_done) const {
  try {
    // An unsigned release is refused before anything is fetched.
    if (update.signature.find_first_not_of(" \t\r\n") == std::string::npos)
      return std::unexpected(std::string("the release carries no signature for its package"));
    auto signature_text = decode_signature(update.signature);
    if (!signature_text) return std::unexpected(signature_text.error());
    auto signature = parse_minisign_signature(*signature_text);
    if (!signature) return std::unexpected("the package's signature does not verify: " + signature.error());
    auto url = Url::parse(update.url);
    if (!url || url->scheme() != "https") return std::unexpected("the package address is not an https address: " + update.url);

    uint64_t cap = settings_.max_package_bytes;
    const bool legacy_cap = !signature->prehashed && cap > kLegacySignatureMaxBytes;
    if (legacy_cap) cap = kLegacySignatureMaxBytes;
#ifdef _WIN32
    auto file = installer_file(*url);
#else
    remove_package_leftovers(executable_);
    auto file = PackageFile::beside(executable_);
#endif
    if (!file) return std::unexpected(file.error());

    Limits limits{timeout_, settings_.package_download_limit, timeout_};
    static constexpr long kAccepted[] = {200};
    auto fetched = https_get(url->str(), user_agent_, limits, cap, "application/octet-stream", kAccepted, &on_chunk, &*file);
    if (on_done) on_done();
    if (!fetched) {
      if (legacy_cap && fetched.error().find(" is larger than ") != std::string::npos)
        return std::unexpected(fetched.error() + ", the most that a legacy (not prehashed) signature is checked for");
      return std::unexpected(fetched.error());
    }
    if (fetched->status != 200) return std::unexpected("the package download answered " + http_status_text(fetched->status));
    if (file->size() == 0) return std::unexpected(std::string("the downloaded package is empty"));
    auto stream = file->read_back();
    if (!stream) return std::unexpected(stream.error());
    if (auto ok = minisign_verify_file(key_, *stream, *signature); !ok)
      return std::unexpected("the package's signature does not verify: " + ok.error());
    return std::move(*file);
  } catch (...) {
    return std::unexpected("the package download was stopped: " + exception_text(std::current_exception()));
  }
}

std::expected<InstalledUpdate, std::string> Updater::install(const UpdateRecord& update, const ChunkCallback& on_chunk,
                                                            const DownloadDoneCallback& on_done) const {
  try {
    auto package = download_verified(update, on_chunk, on_done);
    if (!package) return std::unexpected(package.error());
    InstalledUpdate installed;
    installed.start_limit = settings_.start_limit;
#ifdef _WIN32
    if (auto started = run_installer(std::move(*package), *Url::parse(update.url), settings_.windows_install_mode);
        !started)
      return std::unexpected(started.error());
    installed.installer_started = true;
#else
    // The old program stays on disk until the new one has come up; where it cannot, nothing is
    // replaced.
    auto previous = PreviousProgram::keep(executable_);
    if (!previous) return std::unexpected(previous.error());
    if (auto replaced = package->replace(executable_); !replaced) {
      previous->discard();
      return std::unexpected(replaced.error());
    }
    installed.previous = std::move(*previous);
#endif
    return installed;
  } catch (...) {
    return std::unexpected("the installation was stopped: " + exception_text(std::current_exception()));
  }
}

std::expected<UpdaterBuilder, std::string> updater_builder(const App& app) {
  auto component = app.state<UpdaterComponent>();
  if (!component) return std::unexpected(std::string("the updater component is not part of this application"));
  return UpdaterBuilder(component->settings, component->current_version, component->user_agent);
}

// ---- the package file ----------------------------------------------------------------------------

namespace {

#ifndef _WIN32
// Removes the files beside `executable` named "." + its name + `infix` + six letters or digits
// that are plain files of this user and not locked by a process that still uses them. Each must
// be the only name of its file, or (`program_too`) another name of the program file itself.
size_t remove_leftovers(const std::filesystem::path& executable, std::string_view infix, bool program_too) {
  const std::string prefix = std::filesystem::path(hidden_prefix_beside(executable, infix)).filename().string();
  auto ours = [&](std::string_view name) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
  };
  const std::filesystem::path folder = executable.parent_path().empty() ? "." : executable.parent_path();
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) {
    ::close(dir_fd);
    return 0;
  }
  struct stat program {};
  const bool program_known = program_too && ::stat(executable.c_str(), &program) == 0;
  size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (!ours(entry->d_name)) continue;
    int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_nlink == 1 || (program_known && st.st_dev == program.st_dev && st.st_ino == program.st_ino)) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlinkat(dir_fd, entry->d_name, 0) == 0)
      ++removed;
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}
#endif

}  // namespace

size_t remove_package_leftovers(const std::filesystem::path& executable) {
#ifdef _WIN32
  (void)executable;  // nothing is downloaded beside the program there
  return 0;
#else
  // The names PackageFile::beside gives; a download that still runs holds its file's lock.
  return remove_leftovers(executable, kPackageInfix, false);
#endif
}

size_t remove_kept_programs(const std::filesystem::path& executable) {
#ifdef _WIN32
  (void)executable;  // the installer replaces the program there
  return 0;
#else
  // A process still waiting for its new version holds its kept file's lock. A second name of the
  // program itself was left by a kill before the new file took the program's name.
  return remove_leftovers(executable, kKeptProgramInfix, true);
#endif
}

std::expected<PackageFile, std::string> PackageFile::beside(const std::filesystem::path& target) {
#ifdef _WIN32
  auto path = target;
  path += L".new";
  return create(path);
#else
  std::string name = hidden_prefix_beside(target, kPackageInfix) + "XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot write beside " + path_to_utf8(target) + ": " + errno_text(errno));
  // Locked while this process has it open, so that removing cut downloads (which takes the lock
  // first) never takes one that is still being written; the lock ends with the process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    ::close(fd);
    ::unlink(name.c_str());
    return std::unexpected("cannot write beside " + path_to_utf8(target) + ": " + errno_text(code));
  }
  std::FILE* file = ::fdopen(fd, "w+b");
  if (!file) {
    int code = errno;
    ::close(fd);
    ::unlink(name.c_str());
    return std::unexpected("cannot write beside " + path_to_utf8(target) + ": " + errno_text(code));
  }
  return PackageFile(name, file);
#endif
}

std::expected<PackageFile, std::string> PackageFile::create(const std::filesystem::path& path) {
#ifdef _WIN32
  // New, and nobody else may write it while it is open.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected("cannot write " + path_to_utf8(path) + ": " + windows_error_text(GetLastError()));
  std::FILE* file = file_of_handle(h, _O_RDWR, "w+b");
  if (!file) {
    DeleteFileW(path.c_str());
    return std::unexpected("cannot write " + path_to_utf8(path) + ": " + errno_text(errno));
  }
#else
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("cannot write " + path_to_utf8(path) + ": " + errno_text(errno));
  std::FILE* file = ::fdopen(fd, "w+b");
  if (!file) {
    int code = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected("cannot write " + path_to_utf8(path) + ": " + errno_text(code));
  }
#endif
  return PackageFile(path, file);
}

std::string installer_folder_name() {
  unsigned char random[16];
  randombytes_buf(random, sizeof random);
  std::string name = "vexo-update-";
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : random) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

std::expected<void, std::string> create_new_folder(const std::filesystem::path& path) {
#ifdef _WIN32
  // Under the user's temporary folder, whose access list it takes over.
  if (!CreateDirectoryW(path.c_str(), nullptr))
    return std::unexpected("cannot create " + path_to_utf8(path) + ": " + windows_error_text(GetLastError()));
#else
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected("cannot create " + path_to_utf8(path) + ": " + errno_text(errno));
#endif
  return {};
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : path_(std::move(other.path_)),
      file_(std::exchange(other.file_, nullptr)),
      size_(other.size_),
      write_errno_(other.write_errno_),
      stays_(std::exchange(other.stays_, true)) {}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  if (this != &other) {
    PackageFile gone(std::move(*this));  // takes this one's file away with it
    path_ = std::move(other.path_);
    file_ = std::exchange(other.file_, nullptr);
    size_ = other.size_;
    write_errno_ = other.write_errno_;
    stays_ = std::exchange(other.stays_, true);
  }
  return *this;
}

PackageFile::~PackageFile() {
  if (file_) std::fclose(file_);
  if (!stays_ && !path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
}

bool PackageFile::append(const char* data, size_t n) noexcept {
  if (!file_) {
    write_errno_ = EBADF;
    return false;
  }
  if (std::fwrite(data, 1, n, file_) != n) {
    write_errno_ = errno ? errno : EIO;
    return false;
  }
  size_ += n;
  return true;
}

std::string PackageFile::write_error() const {
  return "cannot write " + path_to_utf8(path_) + ": " + errno_text(write_errno_);
}

std::expected<std::FILE*, std::string> PackageFile::read_back() {
#ifdef _WIN32
  // What is checked is then read through a handle that lets nobody write or remove the file
  // until it is closed, after the installer has started.
  if (!sealed_) {
    if (auto closed = flush_and_close(); !closed) return std::unexpected(closed.error());
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
      return std::unexpected("cannot read back " + path_to_utf8(path_) + ": " + windows_error_text(GetLastError()));
    file_ = file_of_handle(h, _O_RDONLY, "rb");
    if (!file_) {
      return std::unexpected("cannot read back " + path_to_utf8(path_) + ": " + errno_text(errno));
    }
    sealed_ = true;
  }
#endif
  if (!file_ || std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0)
    return std::unexpected("cannot read back " + path_to_utf8(path_) + ": " + errno_text(file_ ? errno : EBADF));
  return file_;
}

std::expected<void, std::string> PackageFile::flush_and_close() {
  if (!file_) return std::unexpected("cannot write " + path_to_utf8(path_) + ": " + errno_text(EBADF));
  std::FILE* file = std::exchange(file_, nullptr);
#ifdef _WIN32
  bool ok = std::fflush(file) == 0 && ::_commit(::_fileno(file)) == 0;
#else
  bool ok = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
#endif
  int code = errno;
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    code = errno;
  }
  if (!ok) return std::unexpected("cannot write " + path_to_utf8(path_) + ": " + errno_text(code));
  return {};
}

std::expected<void, std::string> PackageFile::replace(const std::filesystem::path& target) {
#ifdef _WIN32
  if (auto closed = flush_and_close(); !closed) return closed;
  if (!MoveFileExW(path_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected("cannot replace " + path_to_utf8(target) + ": " + windows_error_text(GetLastError()));
  stays_ = true;
  return {};
#else
  auto fail = [&](std::string what, int code) {
    return std::unexpected(what + " " + path_to_utf8(target) + ": " + errno_text(code));
  };
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return fail("cannot read", errno);
  if (!file_ || ::fchmod(::fileno(file_), st.st_mode & 07777) != 0) return fail("cannot set the mode beside", file_ ? errno : EBADF);
  if (auto closed = flush_and_close(); !closed) return closed;
  if (::rename(path_.c_str(), target.c_str()) != 0) return fail("cannot replace", errno);
  stays_ = true;
  // The rename is durable once the folder is.
  if (int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
#endif
}

std::expected<void, std::string> PackageFile::keep() {
#ifdef _WIN32
  // Already durable and read only.
  if (sealed_) {
    std::fclose(std::exchange(file_, nullptr));
    stays_ = true;
    return {};
  }
#endif
  if (auto closed = flush_and_close(); !closed) return closed;
  stays_ = true;
  return {};
}

}  // namespace vexo::platform
