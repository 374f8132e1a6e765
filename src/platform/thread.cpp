/*
 * Runs a caller's function on a new thread with a requested stack size, blocks until that thread
 * ends, and reports how it went. A Job on the caller's stack carries the function, the thread's
 * name and any caught exception text. The platform entry point names the thread, then run_job
 * catches every exception so none leaves the thread. The caller joins before returning, so the Job
 * outlives the thread that uses it.
 */
#include "platform/thread.hpp"

#include <cerrno>
#include <system_error>

#include "common/system_text.hpp"

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace vexo::platform {
namespace {

struct Job {
  std::function<void()> body;
  std::string name;
  // Set by run_job when the body throws; it is read only after the thread has been joined.
  std::optional<std::string> panic;
};

void run_job(Job* job) {
  try {
    job->body();
  } catch (const std::exception& e) {
    job->panic = e.what();
  } catch (...) {
    job->panic = "unknown error";
  }
}

#ifdef _WIN32
// Names the thread for debuggers and crash dumps. Looked up at run time, as the call is newer
// than some of the system headers the program is built with.
void name_this_thread(const std::string& name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return;
  auto proc = reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription"));
  if (!proc) return;
  const std::wstring wide = widen_utf8(name);
  reinterpret_cast<SetDescription>(proc)(GetCurrentThread(), wide.c_str());
}

unsigned __stdcall entry(void* arg) {
  auto* job = static_cast<Job*>(arg);
  name_this_thread(job->name);
  run_job(job);
  return 0;
}
#else
void* entry(void* arg) {
  auto* job = static_cast<Job*>(arg);
  // Linux thread names hold at most 15 characters plus the terminator, and a longer name makes the
  // call fail, so the name is cut.
  pthread_setname_np(pthread_self(), job->name.substr(0, 15).c_str());
  run_job(job);
  return nullptr;
}
#endif

}  // namespace

std::expected<void, ThreadError> run_on_thread_and_wait(const std::string& name, std::size_t stack_bytes,
                                                       std::function<void()> body) {
  Job job{std::move(body), name, std::nullopt};
#ifdef _WIN32
  // With STACK_SIZE_PARAM_IS_A_RESERVATION, stack_bytes is the reserved stack size, not the
  // initially committed size.
  uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), entry, &job,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  // The C runtime reports its failure in errno.
  if (h == 0) return std::unexpected(ThreadError{ThreadFailure::CannotStart, errno_text(errno)});
  WaitForSingleObject(reinterpret_cast<HANDLE>(h), INFINITE);
  CloseHandle(reinterpret_cast<HANDLE>(h));
#else
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  // The thread is created only if the stack size was accepted; either failure code becomes the
  // same CannotStart error.
  if (rc == 0) rc = pthread_create(&thread, &attr, entry, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(ThreadError{ThreadFailure::CannotStart, errno_text(rc)});
  // Joining before job.panic is read keeps &job valid for the thread's whole life.
  pthread_join(thread, nullptr);
#endif
  if (job.panic) return std::unexpected(ThreadError{ThreadFailure::Panicked, *job.panic});
  return {};
}

}  // namespace vexo::platform
