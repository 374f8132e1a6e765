#pragma once
// One running instance per user: the first process listens on a local socket (a named pipe on
// Windows); a later one hands over its arguments and working directory and ends.
#include <QObject>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLocalServer;

namespace vexo::platform {

class SingleInstance : public QObject {
 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // The endpoint's name: per user and per data folder, so separate profiles stay separate.
  static std::string endpoint_name(const std::string& identifier);

  // True when another instance took the hand-over (this process should exit 0).
  static bool hand_over(const std::string& name, const std::vector<std::string>& args,
                        const std::string& cwd);

  SingleInstance(std::string name, Handler handler);
  ~SingleInstance() override;
  bool listen(std::string* error);
  void release();

 private:
  std::string name_;
  Handler handler_;
  QLocalServer* server_ = nullptr;
};

}  // namespace vexo::platform
