#include "platform/audio/mp3_decoder.hpp"

#include <mpg123.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

namespace vexo::platform::audio {
namespace {

// mpg123_init is a no-op since 1.27, but older libraries need it once per process.
int ensure_library() {
  static std::once_flag once;
  static int result = MPG123_OK;
  std::call_once(once, [] { result = mpg123_init(); });
  return result;
}

mpg123_handle* as_handle(void* h) { return static_cast<mpg123_handle*>(h); }

std::string error_text(mpg123_handle* h, int code) {
  // MPG123_ERR means "the handle knows"; every other code has a text of its own.
  if (code == MPG123_ERR && h) return mpg123_strerror(h);
  return mpg123_plain_strerror(code);
}

mpg123_ssize_t memory_read(void* handle, void* buf, size_t count) {
  auto* mem = static_cast<Mp3Memory*>(handle);
  std::size_t n = mem->pos < mem->data.size() ? std::min(count, mem->data.size() - mem->pos) : 0;
  if (n > 0) std::memcpy(buf, mem->data.data() + mem->pos, n);  // an empty clip has no buffer at all
  mem->pos += n;
  return static_cast<mpg123_ssize_t>(n);
}

// Seekable, so the library can look at the tags and the stream length like for a file. Like
// lseek, a position past the end is allowed and reads nothing: a tag that claims more bytes than
// the clip has then ends as a clip without frames, not as a seek error.
off_t memory_seek(void* handle, off_t offset, int whence) {
  auto* mem = static_cast<Mp3Memory*>(handle);
  const auto size = static_cast<off_t>(mem->data.size());
  off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off_t>(mem->pos) : size;
  if (offset < 0 ? base + offset < 0 : offset > std::numeric_limits<off_t>::max() - base) return -1;
  mem->pos = static_cast<std::size_t>(base + offset);
  return base + offset;
}

}  // namespace

std::expected<std::unique_ptr<Mp3Decoder>, std::string> Mp3Decoder::open(std::vector<unsigned char> data) {
  if (int rc = ensure_library(); rc != MPG123_OK) return std::unexpected(error_text(nullptr, rc));
  int err = MPG123_OK;
  mpg123_handle* h = mpg123_new(nullptr, &err);
  if (!h) return std::unexpected(error_text(nullptr, err));
  std::unique_ptr<Mp3Decoder> dec(new Mp3Decoder());
  dec->handle_ = h;
  dec->memory_ = std::make_unique<Mp3Memory>();
  dec->memory_->data = std::move(data);

  // Tags are of no use here, and parsing an ID3v2 tag means holding it whole: a header of a few
  // bytes could claim 256 MB.
  mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_SKIP_ID3V2, 0);
  // One output format for every rate: float samples, mono or stereo as the stream has them.
  mpg123_format_none(h);
  const long* rates = nullptr;
  size_t count = 0;
  mpg123_rates(&rates, &count);
  for (size_t i = 0; i < count; ++i) {
    int rc = mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    if (rc != MPG123_OK) return std::unexpected(error_text(h, rc));
  }
  if (int rc = mpg123_replace_reader_handle(h, memory_read, memory_seek, nullptr); rc != MPG123_OK)
    return std::unexpected(error_text(h, rc));
  if (int rc = mpg123_open_handle(h, dec->memory_.get()); rc != MPG123_OK)
    return std::unexpected(error_text(h, rc));
  int encoding = 0;
  if (int rc = mpg123_getformat(h, &dec->rate_, &dec->channels_, &encoding); rc != MPG123_OK) {
    // The library reports the end of data without a frame as a message ("I am done with this
    // track."), not as an error; say what it means.
    if (rc == MPG123_DONE) return std::unexpected(std::string("no MPEG audio frames found"));
    return std::unexpected(error_text(h, rc));
  }
  if (dec->rate_ <= 0 || dec->channels_ <= 0) return std::unexpected(error_text(h, MPG123_BAD_RATE));
  return dec;
}

Mp3Decoder::~Mp3Decoder() {
  if (handle_) {
    mpg123_close(as_handle(handle_));
    mpg123_delete(as_handle(handle_));
  }
}

std::size_t Mp3Decoder::read(float* out, std::size_t max_samples) {
  max_samples -= max_samples % static_cast<std::size_t>(channels_);
  std::size_t filled = 0;
  int idle = 0;  // guards against a library that keeps answering OK without data
  while (!ended_ && filled < max_samples) {
    size_t done = 0;
    int rc = mpg123_read(as_handle(handle_), reinterpret_cast<unsigned char*>(out + filled),
                         (max_samples - filled) * sizeof(float), &done);
    filled += done / sizeof(float);
    idle = done ? 0 : idle + 1;
    if ((rc == MPG123_OK || rc == MPG123_NEW_FORMAT) && idle < 64) continue;
    // MPG123_DONE at the end; anything else (garbage after the last frame) ends the clip too.
    ended_ = true;
  }
  return filled;
}

}  // namespace vexo::platform::audio
