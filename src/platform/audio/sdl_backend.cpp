// SDL2 audio output. Each stream is one opened SDL device fed through SDL's queue: the thread
// that waits for the end tops the queue up from the decoder, so a long clip never has to be
// decoded whole, and a stop clears what is queued at once.
#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/text.hpp"
#include "platform/audio/audio_backend.hpp"

namespace vexo::platform::audio {
namespace {

using namespace std::chrono_literals;

std::string sdl_error() {
  const char* e = SDL_GetError();
  return e && *e ? utf8_lossy(e) : std::string("SDL audio error");
}

// SDL2 picks the id of a newly opened device from a table without a lock, so two threads that
// open at once can end up with the same device: opens go through one lock. A close frees its
// table entry only after the device's thread has ended (it first lets the device's buffer drain,
// tens of milliseconds), and an open only takes a free entry, so a close does not hold up the
// next clip's open; closes go through a lock of their own. Neither is taken on the event-loop
// thread.
std::mutex& open_mutex() {
  static std::mutex m;
  return m;
}
std::mutex& close_mutex() {
  static std::mutex m;
  return m;
}

// A device name from SDL stays valid only until the next enumeration, which may come from
// another thread; listing and copying the names happens under this lock.
std::mutex& enumeration_mutex() {
  static std::mutex m;
  return m;
}

// The audio subsystem starts on first use and stays up. A failed start is tried again next
// time (the sound server may come up later).
std::expected<void, std::string> ensure_sdl_audio() {
  static std::mutex mutex;
  static bool started = false;
  std::lock_guard lock(mutex);
  if (started) return {};
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return std::unexpected(sdl_error());
  started = true;
  return {};
}

// Audio queued ahead of the device; the thread in wait_until_end() keeps it about this full.
constexpr auto kQueueAhead = 250ms;
constexpr auto kPumpPeriod = 10ms;

class SdlDevice {
 public:
  SdlDevice(SDL_AudioDeviceID id, SDL_AudioSpec spec) : id_(id), spec_(spec) {}
  ~SdlDevice() {
    std::lock_guard lock(close_mutex());
    SDL_CloseAudioDevice(id_);
  }
  SdlDevice(const SdlDevice&) = delete;
  SdlDevice& operator=(const SdlDevice&) = delete;
  SDL_AudioDeviceID id() const { return id_; }
  const SDL_AudioSpec& spec() const { return spec_; }
  std::size_t bytes_per_second() const {
    return static_cast<std::size_t>(spec_.freq) * spec_.channels * (SDL_AUDIO_BITSIZE(spec_.format) / 8);
  }

 private:
  SDL_AudioDeviceID id_;
  SDL_AudioSpec spec_;
};

class SdlSink final : public PlaybackSink {
 public:
  explicit SdlSink(std::shared_ptr<SdlDevice> device) : device_(std::move(device)) {}
  ~SdlSink() override {
    if (converter_) SDL_FreeAudioStream(converter_);
  }

  void set_volume(float volume) override { volume_.store(std::clamp(volume, 0.0f, 1.0f)); }

  void append(std::unique_ptr<AudioSource> source) override {
    if (!source || stopped()) return;
    if (converter_) SDL_FreeAudioStream(converter_);
    const auto& spec = device_->spec();
    converter_ = SDL_NewAudioStream(AUDIO_F32SYS, static_cast<Uint8>(source->channels()),
                                    static_cast<int>(source->rate()), spec.format, spec.channels, spec.freq);
    if (!converter_) return;  // nothing playable: the wait ends at once
    source_ = std::move(source);
    source_done_ = false;
    pump();
  }

  void play() override {
    if (!stopped()) SDL_PauseAudioDevice(device_->id(), 0);
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
  }

  bool stopped() const override {
    std::lock_guard lock(mutex_);
    return stop_;
  }

  void wait_until_end() override {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      lock.unlock();
      pump();
      bool drained = source_done_ && SDL_GetQueuedAudioSize(device_->id()) == 0;
      lock.lock();
      if (drained) {
        // The last queued block is still in the device's own buffer; let it come out.
        auto buffer = std::chrono::milliseconds(2 * 1000 * device_->spec().samples / std::max(1, device_->spec().freq));
        cv_.wait_for(lock, buffer, [&] { return stop_; });
        break;
      }
      cv_.wait_for(lock, kPumpPeriod, [&] { return stop_; });
    }
    const bool was_stopped = stop_;
    lock.unlock();  // stop() from another thread must not wait for the device
    if (was_stopped) {
      SDL_PauseAudioDevice(device_->id(), 1);
      SDL_ClearQueuedAudio(device_->id());
    }
  }

 private:
  // Decodes, scales and converts until the queue holds kQueueAhead of sound or the source ends.
  void pump() {
    if (!source_ || source_done_) return;
    const std::size_t target = device_->bytes_per_second() * kQueueAhead.count() / 1000;
    const std::size_t channels = static_cast<std::size_t>(source_->channels());
    std::vector<float> in(4096 * channels);
    std::vector<unsigned char> out(64 * 1024);
    while (!source_done_ && SDL_GetQueuedAudioSize(device_->id()) < target) {
      std::size_t n = source_->read(in.data(), in.size());
      const float v = volume_.load();
      for (std::size_t i = 0; i < n; ++i) in[i] *= v;
      if (n == 0) {
        SDL_AudioStreamFlush(converter_);
        source_done_ = true;
      } else if (SDL_AudioStreamPut(converter_, in.data(), static_cast<int>(n * sizeof(float))) != 0) {
        source_done_ = true;
      }
      int got;
      while ((got = SDL_AudioStreamGet(converter_, out.data(), static_cast<int>(out.size()))) > 0)
        SDL_QueueAudio(device_->id(), out.data(), static_cast<Uint32>(got));
    }
  }

  std::shared_ptr<SdlDevice> device_;
  std::atomic<float> volume_{1.0f};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  // Used by the owning thread only.
  std::unique_ptr<AudioSource> source_;
  SDL_AudioStream* converter_ = nullptr;
  bool source_done_ = true;
};

class SdlStream final : public OutputStream {
 public:
  explicit SdlStream(std::shared_ptr<SdlDevice> device) : device_(std::move(device)) {}
  std::expected<std::shared_ptr<PlaybackSink>, std::string> create_sink() override {
    return std::make_shared<SdlSink>(device_);
  }

 private:
  std::shared_ptr<SdlDevice> device_;
};

std::expected<std::unique_ptr<OutputStream>, std::string> open_named(const char* name) {
  if (auto ok = ensure_sdl_audio(); !ok) return std::unexpected(ok.error());
  SDL_AudioSpec want{};
  want.freq = 48000;
  want.format = AUDIO_F32SYS;
  want.channels = 2;
  want.samples = 1024;
  SDL_AudioSpec have{};
  std::unique_lock lock(open_mutex());
  // The device keeps its own format; SDL_AudioStream converts each clip to it.
  SDL_AudioDeviceID id = SDL_OpenAudioDevice(name, 0, &want, &have, SDL_AUDIO_ALLOW_ANY_CHANGE);
  if (id == 0) return std::unexpected(sdl_error());
  lock.unlock();
  return std::make_unique<SdlStream>(std::make_shared<SdlDevice>(id, have));
}

class SdlBackend final : public AudioBackend {
 public:
  std::optional<DefaultOutput> default_output() override {
    if (!ensure_sdl_audio()) return std::nullopt;
    std::lock_guard lock(enumeration_mutex());
    char* name = nullptr;
    SDL_AudioSpec spec{};
    if (SDL_GetDefaultAudioInfo(&name, &spec, 0) == 0) {
      DefaultOutput out;
      if (name) out.name = utf8_lossy(name);
      SDL_free(name);
      return out;
    }
    // Some drivers cannot name their default but still open it.
    if (SDL_GetNumAudioDevices(0) > 0) return DefaultOutput{};
    return std::nullopt;
  }

  std::expected<std::vector<OutputDevice>, std::string> output_devices() override {
    if (auto ok = ensure_sdl_audio(); !ok) return std::unexpected(ok.error());
    std::lock_guard lock(enumeration_mutex());
    int count = SDL_GetNumAudioDevices(0);
    if (count < 0) return std::unexpected(sdl_error());
    std::vector<OutputDevice> devices;
    for (int i = 0; i < count; ++i) {
      OutputDevice d;
      d.index = static_cast<std::size_t>(i);
      if (const char* n = SDL_GetAudioDeviceName(i, 0)) d.name = utf8_lossy(n);
      devices.push_back(std::move(d));
    }
    return devices;
  }

  std::expected<std::unique_ptr<OutputStream>, std::string> open_output(const OutputDevice& device) override {
    // SDL opens by name; a device without a readable name cannot be addressed.
    if (!device.name) {
      if (auto ok = ensure_sdl_audio(); !ok) return std::unexpected(ok.error());
      std::lock_guard lock(enumeration_mutex());
      SDL_ClearError();
      SDL_GetAudioDeviceName(static_cast<int>(device.index), 0);
      return std::unexpected(sdl_error());
    }
    return open_named(device.name->c_str());
  }

  std::expected<std::unique_ptr<OutputStream>, std::string> open_default_output() override {
    return open_named(nullptr);
  }
};

}  // namespace

std::shared_ptr<AudioBackend> sdl_audio_backend() {
  static const std::shared_ptr<AudioBackend> backend = std::make_shared<SdlBackend>();
  return backend;
}

}  // namespace vexo::platform::audio
