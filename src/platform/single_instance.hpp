#pragma once
// One running instance per user and data folder. A lock file in a folder only the user can reach
// decides which process is the first; the first listens on a local endpoint (a Unix socket in the
// user's private runtime folder, a named pipe on Windows) and a later launch hands its arguments
// and working directory over to it and ends. The endpoint is removed only by the lock holder, so a
// live one is never taken away, and one left by a crash is replaced by the next start.
#include <QObject>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLocalServer;

namespace vexo::platform {

struct InstanceEndpoint {
  std::filesystem::path lock_file;
  std::string address;  // socket path, or pipe name on Windows
};

class SingleInstance : public QObject {
 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // The lock file and endpoint for this user and data folder; the private folder that holds
  // them is created (mode 0700) and checked to belong to the user.
  static std::expected<InstanceEndpoint, std::string> endpoint(const std::string& identifier);
  // The endpoint's address; empty when the private folder cannot be had.
  static std::string endpoint_name(const std::string& identifier);

  // One attempt: true when a listener of the same user took the arguments.
  static bool hand_over(const std::string& address, const std::vector<std::string>& args, const std::string& cwd);

  // Decides this process's role. The first instance gets its listening SingleInstance; a later
  // one hands over (nullptr: this process should end with 0). A lock holder that does not
  // answer within `patience` is an error.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> claim(
      const InstanceEndpoint& endpoint, const std::vector<std::string>& args, const std::string& cwd,
      Handler handler, std::chrono::milliseconds patience = std::chrono::seconds(30));

  SingleInstance(InstanceEndpoint endpoint, Handler handler);
  ~SingleInstance() override;
  // Takes the lock and listens: true. Another instance holds the lock: false.
  std::expected<bool, std::string> listen();
  // Stops listening, removes the endpoint, then lets go of the lock.
  void release();

 private:
  void deliver(const std::string& line);

  InstanceEndpoint endpoint_;
  Handler handler_;
  QLocalServer* server_ = nullptr;
  struct Native;
  std::unique_ptr<Native> native_;
};

}  // namespace vexo::platform
