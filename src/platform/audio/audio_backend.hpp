#pragma once
// What the program needs of an audio output library: output devices with their names, the
// default device, an output stream on a device, and a playback sink on that stream. The SDL2
// back end is the real one; tests can put a scripted one in its place for cases that no real
// device produces (a device that cannot be opened, a sink that cannot be created).
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_source.hpp"

namespace vexo::platform::audio {

// One output device as enumerated: its position (from 0) and its name, when it can be read.
struct OutputDevice {
  std::size_t index = 0;
  std::optional<std::string> name;
};

// The system's default output device; its name may be unreadable.
struct DefaultOutput {
  std::optional<std::string> name;
};

// Plays what is appended to it. stop() may be called from any thread; the other operations
// belong to the thread that owns the stream.
class PlaybackSink {
 public:
  virtual ~PlaybackSink() = default;
  virtual void set_volume(float volume) = 0;  // 0..1, applied to what plays afterwards
  virtual void append(std::unique_ptr<AudioSource> source) = 0;
  virtual void play() = 0;
  // Sets the stop flag: wait_until_end() returns soon after and nothing more is heard.
  virtual void stop() = 0;
  virtual bool stopped() const = 0;
  // Returns when everything appended has been played, or once the sink was stopped.
  virtual void wait_until_end() = 0;
};

// An open output stream on one device. The device stays open while the stream (or a sink made
// on it) exists.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  virtual std::expected<std::shared_ptr<PlaybackSink>, std::string> create_sink() = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  // nullopt: there is no default output device.
  virtual std::optional<DefaultOutput> default_output() = 0;
  // Output devices in the library's order; only devices that can play.
  virtual std::expected<std::vector<OutputDevice>, std::string> output_devices() = 0;
  virtual std::expected<std::unique_ptr<OutputStream>, std::string> open_output(const OutputDevice& device) = 0;
  virtual std::expected<std::unique_ptr<OutputStream>, std::string> open_default_output() = 0;
};

// The process-wide SDL2 back end (the audio subsystem is started on first use).
std::shared_ptr<AudioBackend> sdl_audio_backend();

}  // namespace vexo::platform::audio
