#pragma once
// MP3 decoding from memory with libmpg123.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/audio_source.hpp"

namespace vexo::platform::audio {

// The encoded data and the reader's position in it.
struct Mp3Memory {
  std::vector<unsigned char> data;
  std::size_t pos = 0;
};

class Mp3Decoder final : public AudioSource {
 public:
  // Takes the data and finds the first frame. Data that is not MP3 fails with the library's
  // error text, or "no MPEG audio frames found" when the library reached the end without one.
  static std::expected<std::unique_ptr<Mp3Decoder>, std::string> open(std::vector<unsigned char> data);
  ~Mp3Decoder() override;
  Mp3Decoder(const Mp3Decoder&) = delete;
  Mp3Decoder& operator=(const Mp3Decoder&) = delete;

  long rate() const override { return rate_; }
  int channels() const override { return channels_; }
  std::size_t read(float* out, std::size_t max_samples) override;

 private:
  Mp3Decoder() = default;
  void* handle_ = nullptr;  // mpg123_handle
  std::unique_ptr<Mp3Memory> memory_;
  long rate_ = 0;
  int channels_ = 0;
  bool ended_ = false;
};

}  // namespace vexo::platform::audio
