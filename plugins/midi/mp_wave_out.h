// The plug-in's single sound output: a sink of eight queued buffers, the
// mixing thread that refills each buffer in 16 slices, the list of sound
// sources it mixes and the time base of every song.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "mp_common.h"
#include "mp_wave_sink.h"

namespace ruk::midi {

class MpSoundSource;

// Called once before every slice on the mixing thread.
using MpTickCallback = void (*)(void* argument);

// What a chained tick function keeps: the function installed before it.
// A tick argument that begins with this record can be unlinked from the
// middle of a chain (RemoveTickCallback).
struct MpTickLink {
  MpTickCallback previousFunction = nullptr;
  void* previousArgument = nullptr;
};

class MpWaveOut {
 public:
  MpWaveOut() = default;
  ~MpWaveOut();
  MpWaveOut(const MpWaveOut&) = delete;
  MpWaveOut& operator=(const MpWaveOut&) = delete;

  // Opens the sink the environment names and starts the mixing thread.
  bool Open(int bits, int rate, int channels);
  // Opens onto the given sink. Without a thread the caller drives the
  // mixing with RenderBuffers (in-process rendering).
  bool OpenWith(std::unique_ptr<MpWaveSink> sink, int bits, int rate, int channels, bool withThread);
  void Close();
  // Mixes `count` buffers on the calling thread (an output opened without
  // a thread only).
  void RenderBuffers(int count);

  bool AttachSource(MpSoundSource* source, int channels);
  void DetachSource(MpSoundSource* source);

  void SetTickCallback(MpTickCallback function, void* argument, MpTickCallback* oldFunction,
                       void** oldArgument);
  // Takes a chained tick function out wherever it is in the chain and
  // puts `previous` in its place. Unlike installing the saved pair, this
  // keeps functions installed after it in the chain.
  void RemoveTickCallback(MpTickCallback function, void* argument, MpTickCallback chainFunction,
                          const MpTickLink& previous);
  bool TickInstalled() const;
  uint32_t GetTime() const { return time_.load(std::memory_order_relaxed); }

  // The mixing thread holds this while it mixes a slice (ticks, sources,
  // synthesizer state). Other threads take it to change any of them; it
  // is recursive so that a holder may attach and detach sources.
  std::recursive_mutex& MixMutex() { return mixMutex_; }

  uint32_t status = 0;
  int Rate() const { return rate_; }
  int Bits() const { return bits_; }
  int Channels() const { return channels_; }
  int FramesPerSlice() const { return framesPerSlice_; }
  int BufferBytes() const { return bufferBytes_; }
  bool Running() const { return running_.load(); }
  const std::string& SinkError() const { return sinkError_; }

 private:
  void MixThread();
  bool FillNext(int index);
  void MixSlice(uint8_t* into);
  bool AnySounding() const;

  std::vector<uint8_t> sampleMemory_;
  int rate_ = 11025;
  int bits_ = 8;
  int channels_ = 1;
  int framesPerSlice_ = 44;
  int bufferBytes_ = 0;
  std::unique_ptr<MpWaveSink> sink_;
  MpSoundSource* sources_ = nullptr;
  int nextBuffer_ = 0;
  std::atomic<bool> running_{false};
  std::thread mixThread_;
  mutable std::mutex tickMutex_;
  std::recursive_mutex mixMutex_;
  std::atomic<uint32_t> time_{0};
  MpTickCallback tickFunction_ = nullptr;
  void* tickArgument_ = nullptr;
  std::string sinkError_;
};

}  // namespace ruk::midi
