#include "platform/single_instance.hpp"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <cerrno>
#include <system_error>
#include <thread>

#include "common/system_text.hpp"
#include "common/text.hpp"
#include "platform/known_folders.hpp"

#ifdef _WIN32
#include <windows.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace vexo::platform {
namespace fs = std::filesystem;
namespace {

// How long a second launch waits for the first instance to confirm that it read the hand-over.
constexpr int kReceiptWaitMs = 5000;
constexpr qint64 kMaxMessage = 1 << 20;

std::string short_hash(const std::string& text) {
  QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256);
  return digest.toHex().left(16).toStdString();
}

std::string data_scope() {
  auto dir = local_app_data_dir();
  return dir ? path_to_utf8(*dir) : std::string();
}

QByteArray message_line(const std::vector<std::string>& args, const std::string& cwd) {
  QJsonArray list;
  for (const auto& a : args) list.append(QString::fromStdString(a));
  QJsonObject msg{{"args", list}, {"cwd", QString::fromStdString(cwd)}};
  return QJsonDocument(msg).toJson(QJsonDocument::Compact) + "\n";
}

#ifdef _WIN32
std::string win_error(DWORD code) { return utf8_lossy(std::system_category().message(static_cast<int>(code))); }

// The user of the current process, as a token-user buffer (the SID lives inside it).
std::vector<unsigned char> token_user(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) buffer.clear();
  CloseHandle(token);
  return buffer;
}

PSID sid_of(std::vector<unsigned char>& buffer) {
  return buffer.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
}

std::string own_sid_text() {
  auto me = token_user(GetCurrentProcess());
  LPWSTR text = nullptr;
  if (!sid_of(me) || !ConvertSidToStringSidW(sid_of(me), &text)) return {};
  std::wstring wide(text);
  LocalFree(text);
  return QString::fromStdWString(wide).toStdString();
}

// The process on the other end of a pipe runs as the same user as this one.
bool same_user(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return false;
  auto peer = token_user(process);
  CloseHandle(process);
  auto me = token_user(GetCurrentProcess());
  return sid_of(peer) && sid_of(me) && EqualSid(sid_of(peer), sid_of(me));
}

// Waits for an overlapped operation, or for `stop`; false on failure, stop or time-out.
bool finish_io(HANDLE pipe, OVERLAPPED& ov, HANDLE stop, DWORD limit_ms, DWORD* transferred) {
  HANDLE events[2] = {stop, ov.hEvent};
  DWORD which = WaitForMultipleObjects(2, events, FALSE, limit_ms);
  if (which != WAIT_OBJECT_0 + 1) {
    CancelIo(pipe);
    GetOverlappedResult(pipe, &ov, transferred, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe, &ov, transferred, FALSE) != 0;
}
#else
std::string errno_text(int err) { return utf8_lossy(std::error_code(err, std::generic_category()).message()); }

// The user of the process on the other end of a connected Unix socket.
bool peer_is_same_user(int fd) {
#ifdef SO_PEERCRED
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return false;
  return uid == ::getuid();
#endif
}

// A real folder (not a link) of this user that nobody else may enter; a folder of ours with
// wider rights is narrowed when `fix` is set.
bool is_private_dir(const fs::path& p, bool fix) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  if ((st.st_mode & 077) != 0) return fix && ::chmod(p.c_str(), 0700) == 0;
  return true;
}

std::expected<fs::path, std::string> private_runtime_dir(const std::string& identifier) {
  fs::path base;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/' && is_private_dir(xdg, false)) {
    base = xdg;
  } else {
    // Qt's fall-back (/tmp/runtime-<user>) is created 0700 and refused when someone else owns it.
    QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty()) return std::unexpected(std::string("no private runtime folder for this user"));
    base = runtime.toStdString();
    if (!is_private_dir(base, false)) return std::unexpected(base.string() + " is not a private folder of this user");
  }
  fs::path dir = base / identifier;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
  if (!is_private_dir(dir, true)) return std::unexpected(dir.string() + " is not a private folder of this user");
  return dir;
}
#endif

}  // namespace

#ifdef _WIN32
struct SingleInstance::Native {
  HANDLE lock = INVALID_HANDLE_VALUE;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE stop = nullptr;
  std::thread worker;
};
#else
struct SingleInstance::Native {
  int lock_fd = -1;
};
#endif

std::expected<InstanceEndpoint, std::string> SingleInstance::endpoint(const std::string& identifier) {
#ifdef _WIN32
  auto base = local_app_data_dir();
  if (!base) return std::unexpected(base.error());
  fs::path dir = *base / identifier;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(utf8_lossy(ec.message()));
  // Pipe names are machine-wide: the user's SID keeps two users' names apart, and the pipe's
  // access list and the peer check keep a squatter from receiving anything.
  std::string key = short_hash(data_scope() + "|" + own_sid_text());
  return InstanceEndpoint{dir / ("instance-" + key + ".lock"), "\\\\.\\pipe\\" + identifier + "-" + key};
#else
  auto dir = private_runtime_dir(identifier);
  if (!dir) return std::unexpected(dir.error());
  // Per data folder, so separate profiles of one user stay separate.
  std::string key = short_hash(data_scope());
  return InstanceEndpoint{*dir / (key + ".lock"), (*dir / (key + ".sock")).string()};
#endif
}

std::string SingleInstance::endpoint_name(const std::string& identifier) {
  auto e = endpoint(identifier);
  return e ? e->address : std::string();
}

bool SingleInstance::hand_over(const std::string& address, const std::vector<std::string>& args,
                               const std::string& cwd) {
  const QByteArray line = message_line(args, cwd);
#ifdef _WIN32
  std::wstring name = QString::fromStdString(address).toStdWString();
  HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PIPE_BUSY && WaitNamedPipeW(name.c_str(), 2000))
    h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ULONG server_pid = 0;
  bool ok = GetNamedPipeServerProcessId(h, &server_pid) && same_user(server_pid);
  DWORD wrote = 0;
  ok = ok && WriteFile(h, line.constData(), static_cast<DWORD>(line.size()), &wrote, nullptr) &&
       wrote == static_cast<DWORD>(line.size());
  // Returns once the first instance has read everything.
  if (ok) FlushFileBuffers(h);
  CloseHandle(h);
  return ok;
#else
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (address.size() >= sizeof sa.sun_path) return false;
  address.copy(sa.sun_path, address.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || !peer_is_same_user(fd)) {
    ::close(fd);
    return false;
  }
  const char* p = line.constData();
  std::size_t left = static_cast<std::size_t>(line.size());
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The message waits in the socket until the first instance reads it, even after we end; the
  // receipt only lets the usual case end after the first instance has acted.
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, kReceiptWaitMs) > 0) {
    char reply[8];
    (void)!::read(fd, reply, sizeof reply);
  }
  ::close(fd);
  return true;
#endif
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::claim(
    const InstanceEndpoint& endpoint, const std::vector<std::string>& args, const std::string& cwd, Handler handler,
    std::chrono::milliseconds patience) {
  auto self = std::make_unique<SingleInstance>(endpoint, std::move(handler));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // The lock holder may be between taking the lock and listening, or may just have ended:
    // try both until one of them works.
    auto first = self->listen();
    if (!first) return std::unexpected(first.error());
    if (*first) return self;
    if (hand_over(endpoint.address, args, cwd)) return nullptr;
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected(std::string("another instance is running but does not answer"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

SingleInstance::SingleInstance(InstanceEndpoint endpoint, Handler handler)
    : endpoint_(std::move(endpoint)), handler_(std::move(handler)), native_(std::make_unique<Native>()) {}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::deliver(const std::string& line) {
  QJsonObject msg = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
  std::vector<std::string> args;
  for (const auto& v : msg.value("args").toArray()) args.push_back(v.toString().toStdString());
  if (handler_) handler_(std::move(args), msg.value("cwd").toString().toStdString());
}

#ifdef _WIN32
std::expected<bool, std::string> SingleInstance::listen() {
  if (native_->lock != INVALID_HANDLE_VALUE) return true;
  HANDLE lock = CreateFileW(endpoint_.lock_file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (lock == INVALID_HANDLE_VALUE) return std::unexpected(win_error(GetLastError()));
  OVERLAPPED whole{};
  if (!LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
    DWORD err = GetLastError();
    CloseHandle(lock);
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return false;
    return std::unexpected(win_error(err));
  }
  // Only this user may open the pipe; creating it fails when anyone already made one of this name.
  std::wstring sddl = L"D:P(A;;GA;;;" + QString::fromStdString(own_sid_text()).toStdWString() + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    DWORD err = GetLastError();
    CloseHandle(lock);
    return std::unexpected(win_error(err));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::wstring name = QString::fromStdString(endpoint_.address).toStdWString();
  HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
                                 4096, 0, &sa);
  DWORD pipe_err = GetLastError();
  LocalFree(sd);
  if (pipe == INVALID_HANDLE_VALUE) {
    CloseHandle(lock);
    return std::unexpected(win_error(pipe_err));
  }
  native_->lock = lock;
  native_->pipe = pipe;
  native_->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  native_->worker = std::thread([this, pipe, stop = native_->stop] {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (;;) {
      ResetEvent(ov.hEvent);
      DWORD n = 0;
      bool connected = ConnectNamedPipe(pipe, &ov) != 0;
      if (!connected) {
        DWORD err = GetLastError();
        if (err == ERROR_PIPE_CONNECTED)
          connected = true;
        else if (err == ERROR_IO_PENDING)
          connected = finish_io(pipe, ov, stop, INFINITE, &n);
      }
      if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) break;
      // A client that came and went before it was seen; do not spin on a pipe that keeps failing.
      if (!connected && WaitForSingleObject(stop, 100) == WAIT_OBJECT_0) break;
      ULONG client_pid = 0;
      if (connected && GetNamedPipeClientProcessId(pipe, &client_pid) && same_user(client_pid)) {
        std::string line;
        char buffer[4096];
        while (line.find('\n') == std::string::npos && line.size() < static_cast<std::size_t>(kMaxMessage)) {
          ResetEvent(ov.hEvent);
          n = 0;
          bool done = ReadFile(pipe, buffer, sizeof buffer, &n, &ov) != 0;
          if (!done && GetLastError() == ERROR_IO_PENDING) done = finish_io(pipe, ov, stop, kReceiptWaitMs, &n);
          if (!done || n == 0) break;
          line.append(buffer, n);
        }
        if (auto end = line.find('\n'); end != std::string::npos) {
          line.resize(end);
          QMetaObject::invokeMethod(this, [this, line] { deliver(line); }, Qt::QueuedConnection);
        }
      }
      DisconnectNamedPipe(pipe);
    }
    CloseHandle(ov.hEvent);
  });
  return true;
}

void SingleInstance::release() {
  if (!native_) return;
  if (native_->worker.joinable()) {
    SetEvent(native_->stop);
    native_->worker.join();
  }
  if (native_->stop) CloseHandle(native_->stop);
  native_->stop = nullptr;
  if (native_->pipe != INVALID_HANDLE_VALUE) CloseHandle(native_->pipe);
  native_->pipe = INVALID_HANDLE_VALUE;
  if (native_->lock != INVALID_HANDLE_VALUE) CloseHandle(native_->lock);
  native_->lock = INVALID_HANDLE_VALUE;
}
#else
std::expected<bool, std::string> SingleInstance::listen() {
  if (native_->lock_fd >= 0) return true;
  int fd = ::open(endpoint_.lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    return std::unexpected(errno_text(err));
  }
  // A socket here whose maker no longer holds the lock was left by a crash.
  ::unlink(endpoint_.address.c_str());
  server_ = new QLocalServer(this);
  if (!server_->listen(QString::fromStdString(endpoint_.address))) {
    std::string error = server_->errorString().toStdString();
    delete server_;
    server_ = nullptr;
    ::close(fd);
    return std::unexpected(error);
  }
  native_->lock_fd = fd;
  QObject::connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      if (!peer_is_same_user(static_cast<int>(s->socketDescriptor()))) {
        s->abort();
        s->deleteLater();
        continue;
      }
      QObject::connect(s, &QLocalSocket::readyRead, this, [this, s] {
        if (!s->canReadLine()) {
          if (s->bytesAvailable() > kMaxMessage) s->abort();
          return;
        }
        QByteArray line = s->readLine(kMaxMessage);
        s->write("ok\n");
        s->flush();
        deliver(line.trimmed().toStdString());
      });
    }
  });
  return true;
}

void SingleInstance::release() {
  if (server_) {
    server_->close();
    delete server_;
    server_ = nullptr;
  }
  if (native_ && native_->lock_fd >= 0) {
    // Removed while the lock is still ours, so it is never someone else's live endpoint.
    ::unlink(endpoint_.address.c_str());
    ::close(native_->lock_fd);
    native_->lock_fd = -1;
  }
}
#endif

}  // namespace vexo::platform
