#pragma once
// The updater component: asks the release endpoint for a newer version, downloads the package,
// checks its minisign signature against the configured key and installs it. Nothing is written
// or started before the signature verifies.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/url.hpp"
#include "platform/app.hpp"
#include "platform/minisign.hpp"
#include "platform/updater_settings.hpp"

namespace vexo::platform {

// The words that fill {{target}} and {{arch}} on this build.
std::string_view updater_target();
std::string_view updater_arch();

// `address` with the three placeholders filled in, in their plain form and in the
// percent-encoded form ("%7B%7Btarget%7D%7D") that a parsed address carries.
std::string fill_endpoint(std::string_view address, std::string_view target, std::string_view arch,
                          std::string_view current_version);

// The endpoint template as an absolute address. The braces of the placeholders are
// percent-encoded first, as the URL standard's parser does, so a stricter parser takes them too.
std::optional<Url> parse_endpoint(std::string_view text);

// A release's version: a semantic version, a leading "v" allowed.
struct ReleaseVersion {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};
std::expected<ReleaseVersion, std::string> parse_release_version(std::string_view text);
// Precedence as semantic versions order it: <0, 0, >0.
int compare_versions(const ReleaseVersion& a, const ReleaseVersion& b);

// What the endpoint announced for this platform.
struct UpdateRecord {
  std::string version;                  // as announced
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339
  std::string url;                      // https address of the package
  std::string signature;                // Base64 of the whole .minisig file
};

// Reads a 200 answer's JSON: nullopt when the release is not newer than `current_version`.
std::expected<std::optional<UpdateRecord>, std::string> parse_release(std::string_view body,
                                                                      std::string_view current_version,
                                                                      std::string_view target,
                                                                      std::string_view arch);

// Called for every received chunk (its size, the announced total if any), and once when the
// download has ended.
using ChunkCallback = std::function<void(size_t chunk, std::optional<uint64_t> total)>;
using DownloadDoneCallback = std::function<void()>;

class Updater {
 public:
  // One GET of the endpoint. 204, or a release that is not newer: nullopt.
  std::expected<std::optional<UpdateRecord>, std::string> check() const;
  // Downloads the package (size-capped), verifies its signature, then installs it: on Linux the
  // executable is replaced atomically with its mode kept and success returns; on Windows the
  // installer starts and this process ends with 0.
  std::expected<void, std::string> download_and_install(const UpdateRecord& update, const ChunkCallback& on_chunk,
                                                        const DownloadDoneCallback& on_done) const;
  // The download and the signature check alone: the verified package.
  std::expected<std::string, std::string> download_verified(const UpdateRecord& update, const ChunkCallback& on_chunk,
                                                            const DownloadDoneCallback& on_done) const;

 private:
  friend class UpdaterBuilder;
  UpdaterSettings settings_;
  std::string current_version_;
  std::vector<Url> endpoints_;
  MinisignPublicKey key_;
  std::chrono::milliseconds timeout_{30000};
  std::filesystem::path executable_;
  std::string user_agent_;
};

class UpdaterBuilder {
 public:
  UpdaterBuilder(UpdaterSettings settings, std::string current_version, std::string user_agent);

  // Replaces the configured key.
  UpdaterBuilder& pubkey(std::string key);
  // Replaces the configured list; every address must be https.
  std::expected<void, std::string> endpoints(std::vector<Url> list);
  UpdaterBuilder& timeout(std::chrono::milliseconds limit);
  // Fails on a malformed key, no endpoint, or (Linux) an executable path that cannot be known.
  std::expected<Updater, std::string> build() const;

 private:
  UpdaterSettings settings_;
  std::string current_version_;
  std::string user_agent_;
  std::optional<std::vector<Url>> endpoints_;
  std::chrono::milliseconds timeout_{30000};
};

// The updater description of the application's updater component (the configuration's
// settings, the key the component was added with, the program's version). Fails when the
// component was not added.
std::expected<UpdaterBuilder, std::string> updater_builder(const App& app);

// Writes `bytes` to a new file beside `target` with `target`'s permission bits and renames it
// over `target`, so the path names either the old file or the new one, never a partial one.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace vexo::platform
