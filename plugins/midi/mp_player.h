// The MIDI file player: loads a standard MIDI file (bare or in a RIFF
// "RMID" wrapper) into one block and, on the mixing thread, sends the
// events of each slice to its synthesizer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "mp_synth.h"

namespace ruk::midi {

struct MpTrack {
  uint32_t start = 0;
  uint32_t position = 0;
  uint32_t length = 0;
  uint32_t runningStatus = 0;
  uint8_t active = 0;
  uint16_t trackNumber = 0;
  uint32_t wait = 0;
};

class MpPlayerBase {
 public:
  virtual ~MpPlayerBase() = default;
  virtual bool LoadSong(const char* path) = 0;
  virtual bool PlaySong(int32_t loop) = 0;
  virtual bool StartPlayer(int32_t loop) = 0;
  virtual bool StopPlayer() = 0;
};

class MpPlayer : public MpPlayerBase {
 public:
  explicit MpPlayer(MpSynth* synth) : synth_(synth) { tick_.owner = this; }
  ~MpPlayer() override;

  bool LoadSong(const char* path) override;
  bool PlaySong(int32_t loop) override;
  bool StartPlayer(int32_t loop) override;
  bool StopPlayer() override;
  virtual bool ReadTracks0();
  virtual bool ReadTracks1();
  virtual bool ReadTracks2();

  bool Playing() const { return playing_.load(); }
  // True from the moment the player thread put its tick function in until
  // the thread ends.
  bool TickInstalled() const { return tickInstalled_.load(); }
  int TrackCount() const { return static_cast<int>(tracks_.size()); }
  int32_t Tempo() const { return tempo_; }
  bool Loaded() const { return !fileData_.empty(); }

  uint32_t status = 0;

  // How long StopPlayer waits for the player thread before it ends the
  // song itself.
  static constexpr int kStopWaitMs = 3000;

 private:
  // The tick argument: the chain link first (the output walks it).
  struct TickRecord {
    MpTickLink link;
    MpPlayer* owner = nullptr;
  };
  static void PlayerTick(void* record);

  bool ReadTracks(uint32_t count);
  void ThreadBody();
  void Advance();
  void DispatchEvent(MpTrack& t);
  bool EndTrack(MpTrack& t);  // true when the song restarted
  void RewindTracks();
  uint32_t Vlq(uint32_t& position) const;
  void SignalDone();
  void FailLoad();

  MpSynth* synth_;
  std::atomic<bool> playing_{false};
  std::atomic<bool> tickInstalled_{false};
  std::vector<uint8_t> fileData_;
  uint32_t fileSize_ = 0;
  int32_t activeTracks_ = 0;
  std::vector<MpTrack> tracks_;
  std::thread thread_;
  uint32_t lastTime_ = 0;
  uint32_t tickRemainder_ = 0;
  int32_t loop_ = 0;
  int32_t division_ = 0;
  int32_t tempo_ = 120;
  std::mutex lock_;
  bool threadStarted_ = false;
  TickRecord tick_;

  // The player thread's done event and its own end.
  std::mutex doneMutex_;
  std::condition_variable doneCv_;
  bool done_ = false;
  bool finished_ = false;
  bool tickRemoved_ = false;
  bool restartedThisSlice_ = false;
};

}  // namespace ruk::midi
