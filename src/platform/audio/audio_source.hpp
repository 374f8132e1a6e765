#pragma once
// Decoded audio, pulled in pieces: interleaved 32-bit float samples at a fixed rate.
#include <cstddef>

namespace vexo::platform::audio {

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  virtual long rate() const = 0;
  virtual int channels() const = 0;
  // Fills up to `max_samples` samples (a multiple of channels()); 0 at the end. A decoding
  // error part-way ends the source.
  virtual std::size_t read(float* out, std::size_t max_samples) = 0;
};

}  // namespace vexo::platform::audio
