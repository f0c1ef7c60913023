// Where the output's buffers go: the sound device (ALSA) or a WAV file.
// The output's mixing thread asks the sink how many buffers it may fill
// now, fills them and hands each one over.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ruk::midi {

struct MpWaveFormat {
  int rate;
  int bits;
  int channels;
  int bufferBytes;   // one buffer: 16 slices
  int bufferFrames;
  int BlockAlign() const { return bits * channels / 8; }
};

inline constexpr int kBufferCount = 8;

class MpWaveSink {
 public:
  virtual ~MpWaveSink() = default;
  // Opens the device or file for `format`; false with a reason in Error().
  virtual bool Open(const MpWaveFormat& format) = 0;
  // Blocks until at least one buffer may be written, or until Wake().
  // Returns how many buffers may be written now (0 after a wake-up).
  // `busy`: something sounds or a song plays (a file renders those at
  // full speed when asked to).
  virtual int WaitWritable(bool busy) = 0;
  virtual bool Write(const uint8_t* buffer) = 0;
  // Makes a waiting WaitWritable return (from another thread).
  virtual void Wake() = 0;
  virtual void Close() = 0;
  const std::string& Error() const { return error_; }

 protected:
  std::string error_;
};

// Chooses the sink the environment asks for: RUK_WAVE_OUT=path writes a
// WAV file (paced in real time, or as fast as possible with
// RUK_WAVE_FAST=1); otherwise the ALSA device named by RUK_ALSA_DEVICE,
// "default" when unset.
std::unique_ptr<MpWaveSink> MakeSinkFromEnvironment();

std::unique_ptr<MpWaveSink> MakeWavFileSink(const std::string& path, bool fast);
std::unique_ptr<MpWaveSink> MakeAlsaSink(const std::string& device);
// Keeps every buffer in memory; never blocks. For rendering in process
// (tests, benchmarks) through the same mixing code, driven by the caller.
class MpMemorySink : public MpWaveSink {
 public:
  bool Open(const MpWaveFormat& format) override {
    format_ = format;
    bytes.clear();
    return true;
  }
  int WaitWritable(bool) override { return 1; }
  bool Write(const uint8_t* buffer) override {
    bytes.insert(bytes.end(), buffer, buffer + format_.bufferBytes);
    return true;
  }
  void Wake() override {}
  void Close() override {}
  std::vector<uint8_t> bytes;

 private:
  MpWaveFormat format_{};
};

}  // namespace ruk::midi
