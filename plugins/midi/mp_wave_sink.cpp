// The two sinks: a WAV file, paced like a device of eight queued buffers
// or as fast as the mixer goes, and an ALSA playback device with eight
// periods of one buffer each.
#include "mp_wave_sink.h"

#include <alsa/asoundlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ruk::midi {
namespace {

using Clock = std::chrono::steady_clock;

// Shifting writes the low byte first whatever the byte order of the machine, as WAV headers
// require.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Imitates a device that plays one buffer per BufferTime from start_ on. The difference between
// buffers played by that clock and written_ decides when the next one may be written. mutex_
// guards the pacing state shared with Wake.
class WavFileSink : public MpWaveSink {
 public:
  WavFileSink(std::string path, bool fast) : path_(std::move(path)), fast_(fast) {}
  ~WavFileSink() override { Close(); }

  bool Open(const MpWaveFormat& format) override {
    Close();
    format_ = format;
    file_ = std::fopen(path_.c_str(), "wb");
    if (file_ == nullptr) {
      error_ = "cannot create the wave file " + path_ + ": " + std::strerror(errno);
      return false;
    }
    // A buffer is larger than stdio's default, so every Write would be its
    // own system call; a large stream buffer batches them when rendering fast.
    std::setvbuf(file_, nullptr, _IOFBF, kStreamBufferBytes);
    dataBytes_ = 0;
    written_ = 0;
    start_ = Clock::now();
    woken_ = false;
    // This first header has zero sizes; it reserves the 44 bytes before the samples and shows
    // early whether the file can be written.
    return WriteHeader();
  }

  int WaitWritable(bool busy) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // With 20 buffers written, start_ moves to 12 buffer times ago, which leaves 8 queued.
    // Returning one buffer at a time lets the caller judge anew after each whether anything still
    // sounds.
    if (fast_ && busy) {
      // Rendering ahead: the device clock is moved so that, should the
      // song end, pacing resumes from a full queue.
      start_ = Clock::now() - BufferTime() * (written_ > kBufferCount ? written_ - kBufferCount : 0);
      return 1;
    }
    for (;;) {
      // The flag stays set until it is consumed here, so a Wake that comes before the wait is not
      // lost.
      if (woken_) {
        woken_ = false;
        return 0;
      }
      // With 8 buffers written, nothing is free at the start; after three buffer times played is 3
      // and three are free.
      int64_t played = (Clock::now() - start_) / BufferTime();
      int64_t free = played + kBufferCount - written_;
      // After a stall the clock may be ahead of the writes, so the answer is capped at the queue
      // length; the rest is reported by the next calls.
      if (free > 0) return static_cast<int>(free > kBufferCount ? kBufferCount : free);
      // The moment the oldest queued buffer ends: with 8 written, one buffer time after start_.
      // The loop then checks again, since a wait can also end early.
      auto due = start_ + BufferTime() * (written_ - kBufferCount + 1);
      wake_.wait_until(lock, due);
    }
  }

  bool Write(const uint8_t* buffer) override {
    if (file_ == nullptr) return false;
    bool ok = std::fwrite(buffer, 1, format_.bufferBytes, file_) == static_cast<size_t>(format_.bufferBytes);
    // The file is written outside the lock, so a slow disk does not hold up Wake.
    std::lock_guard<std::mutex> lock(mutex_);
    ++written_;
    dataBytes_ += format_.bufferBytes;
    return ok;
  }

  void Wake() override {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
    wake_.notify_all();
  }

  // Does nothing when no file is open, so Open and the destructor can call it freely. The header
  // is rewritten while the stream is still open, now that the data size is known.
  void Close() override {
    if (file_ == nullptr) return;
    WriteHeader();
    std::fclose(file_);
    file_ = nullptr;
  }

 private:
  static constexpr size_t kStreamBufferBytes = size_t{1} << 20;

  // Computed in floating point because a buffer is no whole number of milliseconds: 704 frames at
  // 11025 Hz last about 63.9 ms.
  Clock::duration BufferTime() const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(format_.bufferFrames) / format_.rate));
  }

  // The RIFF header, rewritten with the final sizes at close.
  bool WriteHeader() {
    uint8_t h[44];
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out its own 8 leading bytes, hence 44 - 8 = 36 plus the samples. One
    // buffer of 704 bytes gives 740 here and 704 in the data chunk.
    PutU32(h + 4, static_cast<uint32_t>(36 + dataBytes_));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutU32(h + 16, 16);
    PutU16(h + 20, 1);
    PutU16(h + 22, static_cast<uint16_t>(format_.channels));
    PutU32(h + 24, static_cast<uint32_t>(format_.rate));
    PutU32(h + 28, static_cast<uint32_t>(format_.rate * format_.BlockAlign()));
    PutU16(h + 32, static_cast<uint16_t>(format_.BlockAlign()));
    PutU16(h + 34, static_cast<uint16_t>(format_.bits));
    std::memcpy(h + 36, "data", 4);
    PutU32(h + 40, static_cast<uint32_t>(dataBytes_));
    // At open the position is 0 and the stream is left just behind the header, where the samples
    // begin. Later the old end position is restored.
    long here = std::ftell(file_);
    std::fseek(file_, 0, SEEK_SET);
    bool ok = std::fwrite(h, 1, sizeof h, file_) == sizeof h;
    if (here > 0) std::fseek(file_, here, SEEK_SET);
    std::fflush(file_);
    if (!ok) error_ = "cannot write the wave file " + path_;
    return ok;
  }

  std::string path_;
  bool fast_;
  MpWaveFormat format_{};
  FILE* file_ = nullptr;
  uint64_t dataBytes_ = 0;
  int64_t written_ = 0;
  Clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
};

// The library's own messages would repeat at every attempt; the output
// says once why it has no device.
void QuietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

// Leaves pacing to the device: free space in its ring tells how many whole buffers fit. The PCM
// handle is opened in blocking mode, and pcm_ is null whenever the device is closed.
class AlsaSink : public MpWaveSink {
 public:
  explicit AlsaSink(std::string device) : device_(std::move(device)) {
    // The handler applies to the whole process, not just to this sink.
    snd_lib_error_set_handler(&QuietAlsaErrors);
  }
  ~AlsaSink() override { Close(); }

  bool Open(const MpWaveFormat& format) override {
    Close();
    format_ = format;
    int rc = snd_pcm_open(&pcm_, device_.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
    if (rc < 0) return Fail("cannot open the sound device \"" + device_ + "\"", rc);
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_uframes_t period = static_cast<snd_pcm_uframes_t>(format.bufferFrames);
    unsigned periods = kBufferCount;
    unsigned rate = static_cast<unsigned>(format.rate);
    // Each call narrows the set of possible configurations, and the first failure ends the chain
    // with its code in rc. Rate, format and channels must match exactly, while period size and
    // count may be rounded to what the device offers.
    if ((rc = snd_pcm_hw_params_any(pcm_, hw)) < 0 ||
        (rc = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (rc = snd_pcm_hw_params_set_format(pcm_, hw, format.bits == 16 ? SND_PCM_FORMAT_S16_LE
                                                                       : SND_PCM_FORMAT_U8)) < 0 ||
        (rc = snd_pcm_hw_params_set_channels(pcm_, hw, static_cast<unsigned>(format.channels))) < 0 ||
        (rc = snd_pcm_hw_params_set_rate(pcm_, hw, rate, 0)) < 0 ||
        (rc = snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, nullptr)) < 0 ||
        (rc = snd_pcm_hw_params_set_periods_near(pcm_, hw, &periods, nullptr)) < 0 ||
        (rc = snd_pcm_hw_params(pcm_, hw)) < 0)
      return Fail("the sound device \"" + device_ + "\" refuses the format", rc);
    periodFrames_ = period;
    // Start only when the whole silent queue is written, so it starts together.
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_uframes_t bufferSize = 0;
    // Asks for the size actually granted, since the near calls may have changed it.
    snd_pcm_get_params(pcm_, &bufferSize, &period);
    if (snd_pcm_sw_params_current(pcm_, sw) == 0) {
      snd_pcm_sw_params_set_start_threshold(pcm_, sw, bufferSize);
      snd_pcm_sw_params_set_avail_min(pcm_, sw, periodFrames_);
      snd_pcm_sw_params(pcm_, sw);
    }
    woken_ = false;
    return true;
  }

  int WaitWritable(bool) override {
    while (!woken_.load()) {
      snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
      if (avail < 0) {
        // Recovers from an underrun or a suspend, after which the free space is asked for again.
        snd_pcm_recover(pcm_, static_cast<int>(avail), 1);
        continue;
      }
      // Only whole buffers count: 1500 free frames with 704 per buffer give 2.
      int n = static_cast<int>(static_cast<snd_pcm_uframes_t>(avail) / format_.bufferFrames);
      if (n > 0) return n;
      // The time limit matters because Wake just sets a flag and does not interrupt this call; the
      // flag is seen after 100 ms at the latest.
      snd_pcm_wait(pcm_, 100);
    }
    woken_ = false;
    return 0;
  }

  bool Write(const uint8_t* buffer) override {
    snd_pcm_uframes_t left = static_cast<snd_pcm_uframes_t>(format_.bufferFrames);
    const uint8_t* p = buffer;
    while (left > 0) {
      snd_pcm_sframes_t n = snd_pcm_writei(pcm_, p, left);
      if (n < 0) {
        if (snd_pcm_recover(pcm_, static_cast<int>(n), 1) < 0) return false;
        // After a recovery the same frames are tried again, as neither p nor left has moved.
        continue;
      }
      left -= static_cast<snd_pcm_uframes_t>(n);
      // ALSA counts in frames, so n is scaled to bytes: 100 frames of 16-bit stereo advance p by
      // 400.
      p += n * format_.BlockAlign();
    }
    return true;
  }

  void Wake() override { woken_ = true; }

  void Close() override {
    if (pcm_ == nullptr) return;
    // Drops the frames still queued instead of waiting for them to play out.
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }

 private:
  // Builds the message, closes a handle that was already opened and returns false, so Open can
  // return the result directly and a later Close finds nothing to do.
  bool Fail(const std::string& what, int rc) {
    error_ = what + ": " + snd_strerror(rc);
    if (pcm_ != nullptr) snd_pcm_close(pcm_);
    pcm_ = nullptr;
    return false;
  }

  std::string device_;
  MpWaveFormat format_{};
  snd_pcm_t* pcm_ = nullptr;
  snd_pcm_uframes_t periodFrames_ = 0;
  // Atomic because Wake sets it from another thread without a lock.
  std::atomic<bool> woken_{false};
};

}  // namespace

std::unique_ptr<MpWaveSink> MakeWavFileSink(const std::string& path, bool fast) {
  return std::make_unique<WavFileSink>(path, fast);
}

std::unique_ptr<MpWaveSink> MakeAlsaSink(const std::string& device) {
  return std::make_unique<AlsaSink>(device);
}

std::unique_ptr<MpWaveSink> MakeSinkFromEnvironment() {
  const char* wav = std::getenv("RUK_WAVE_OUT");
  // An empty variable counts as unset. The file takes precedence over any ALSA device named as
  // well.
  if (wav != nullptr && *wav != '\0') {
    const char* fast = std::getenv("RUK_WAVE_FAST");
    return MakeWavFileSink(wav, fast != nullptr && std::strcmp(fast, "1") == 0);
  }
  const char* device = std::getenv("RUK_ALSA_DEVICE");
  return MakeAlsaSink(device != nullptr && *device != '\0' ? device : "default");
}

}  // namespace ruk::midi
