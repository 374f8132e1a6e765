#pragma once
// The updater component: asks the release endpoint for a newer version, downloads the package,
// checks its minisign signature against the configured key and installs it. The package goes to
// a file as it arrives and is checked from there; nothing is installed or started before its
// signature verifies.
#include <chrono>
#include <cstdint>
#include <cstdio>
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
#include "platform/restart.hpp"
#include "platform/updater_settings.hpp"

namespace vexo::platform {

// A legacy (not prehashed) minisign signature covers the whole data at once, which is then held in
// memory for the check; such packages are capped lower.
inline constexpr uint64_t kLegacySignatureMaxBytes = 64ull << 20;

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

// A package on disk, in a new file that only this user can read. The file is removed with this
// object unless it was moved into place (replace) or kept (keep).
class PackageFile {
 public:
  // A hidden file beside `target`, so that it can be renamed over it. While it is open it holds a
  // lock that keeps remove_package_leftovers away from it.
  static std::expected<PackageFile, std::string> beside(const std::filesystem::path& target);
  // A new file at `path` (one already there is refused), that nobody else may write while it
  // is open (Windows).
  static std::expected<PackageFile, std::string> create(const std::filesystem::path& path);

  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&& other) noexcept;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile();

  const std::filesystem::path& path() const { return path_; }
  uint64_t size() const { return size_; }
  // Appends; false on a write error, whose text write_error() then gives.
  bool append(const char* data, size_t n) noexcept;
  std::string write_error() const;
  // Back to the start for reading what was written. On Windows the file is from then on open
  // read-only, and nobody else may write, rename or remove it until it is closed.
  std::expected<std::FILE*, std::string> read_back();
  // Makes the file durable, gives it `target`'s permission bits (POSIX) and renames it over
  // `target`, so that path names the old file or the new one, never a partial one.
  std::expected<void, std::string> replace(const std::filesystem::path& target);
  // Makes the file durable and closes it; it stays where it is.
  std::expected<void, std::string> keep();

 private:
  PackageFile(std::filesystem::path path, std::FILE* file) : path_(std::move(path)), file_(file) {}
  std::expected<void, std::string> flush_and_close();

  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  uint64_t size_ = 0;
  int write_errno_ = 0;
  bool stays_ = false;
  bool sealed_ = false;  // reopened read-only (Windows)
};

// The name part of a package downloaded beside the program: "." + the program's name +
// ".update-" + six letters or digits.
inline constexpr std::string_view kPackageInfix = ".update-";

// Removes what downloads cut by a kill, a crash or a power cut left beside `executable`: files
// named as PackageFile::beside names them, plain, of this user, and not held by a download that
// still runs. Anything else is left alone. The number removed.
size_t remove_package_leftovers(const std::filesystem::path& executable);
// Removes old programs kept beside `executable` (PreviousProgram) by a process that was ended
// while it waited for its new version, with the same care; one that a waiting process holds is
// left alone. Only for a program that has come up: the kept file may be the last one that works.
size_t remove_kept_programs(const std::filesystem::path& executable);

// The name of a folder for the installer under the temporary folder: not guessable.
std::string installer_folder_name();
// Creates `path` only for this user; a folder or file already there is refused.
std::expected<void, std::string> create_new_folder(const std::filesystem::path& path);

class Updater {
 public:
  // One GET of the endpoint. 204, or a release that is not newer: nullopt. Removes cut downloads
  // first (remove_package_leftovers), and in a program that has come up, old programs that a
  // rollback no longer needs (remove_kept_programs).
  std::expected<std::optional<UpdateRecord>, std::string> check() const;
  // Downloads the package (size-capped), verifies its signature, then installs that file: on
  // Linux the old program is first kept beside the executable for a rollback (where it cannot
  // be, nothing is installed), then the package is renamed over the executable with its mode
  // kept; on Windows the installer is started, and the program should then end.
  std::expected<InstalledUpdate, std::string> install(const UpdateRecord& update, const ChunkCallback& on_chunk,
                                                      const DownloadDoneCallback& on_done) const;
  // The download and the signature check alone: the verified package, beside the executable
  // (Linux, after removing cut downloads there) or in a folder of its own under the temporary
  // folder (Windows). An answer other than 200 is stopped at its headers; none of it is written.
  std::expected<PackageFile, std::string> download_verified(const UpdateRecord& update, const ChunkCallback& on_chunk,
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
  // The check's whole request, and the package download's longest time without progress (the
  // whole download has the settings' package_download_limit).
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

}  // namespace vexo::platform
