// Loading a standard MIDI file and playing it slice by slice.
#include "mp_player.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace ruk::midi {
namespace {

// The unique_ptr calls this only for a non-null handle, so a failed fopen never reaches fclose,
// and each early return in LoadSong still closes the file.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// RIFF chunk sizes are little-endian, while the MIDI fields read below are big-endian. The top
// byte is cast before its shift because a promoted int would run into its sign bit.
uint32_t U32LE(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t U32BE(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint32_t U16BE(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }

// The MIDI data's size and where it starts in the file, for a bare file or
// the "data" chunk of an RMID wrapper; the first four bytes go to `tag`.
bool LocateMidiData(FILE* f, long fileSize, uint8_t tag[4], uint32_t& size) {
  // On success the file stands just after the four bytes in `tag`, for a bare file and a wrapped
  // one alike; LoadSong relies on this when it reads the remaining size - 4 bytes.
  if (std::fread(tag, 1, 4, f) != 4) return false;
  if (std::memcmp(tag, "RIFF", 4) != 0) {
    size = static_cast<uint32_t>(fileSize);
    return true;
  }
  uint8_t head[8];
  if (std::fread(head, 1, 8, f) != 8 || std::memcmp(head + 4, "RMID", 4) != 0) return false;
  // Twelve bytes are gone by now: "RIFF", its size and "RMID". The count is signed and 64 bits
  // wide, so comparing it with an unsigned chunk size stays correct.
  int64_t remaining = fileSize - 12;
  bool found = false;
  uint32_t chunkSize = 0;
  while (remaining >= 8) {
    uint8_t chunk[8];
    if (std::fread(chunk, 1, 8, f) != 8) return false;
    remaining -= 8;
    chunkSize = U32LE(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      found = true;
      break;
    }
    // The size is checked before the seek, because seeking past the end of a file can succeed and
    // would hide a chunk that is cut short.
    if (remaining < chunkSize || std::fseek(f, static_cast<long>(chunkSize), SEEK_CUR) != 0) return false;
    remaining -= chunkSize;
  }
  // 14 bytes is the smallest MIDI header: tag, length, format, track count and division.
  if (!found || remaining < 14 || remaining < chunkSize) return false;
  if (std::fread(tag, 1, 4, f) != 4) return false;
  size = chunkSize;
  return true;
}

}  // namespace

MpPlayer::~MpPlayer() { StopPlayer(); }

// Each failed load ends here, running out of memory included. Emptying fileData_ makes Loaded()
// false and PlaySong refuse to start.
void MpPlayer::FailLoad() {
  fileData_.clear();
  fileData_.shrink_to_fit();
  tracks_.clear();
  fileSize_ = 0;
  status = kStatusRead;
}

bool MpPlayer::LoadSong(const char* path) try {
  // The tick function reads fileData_ and tracks_ on the mixing thread, so the player must be
  // stopped, and its function removed, before they are cleared.
  StopPlayer();
  fileData_.clear();
  tracks_.clear();
  fileSize_ = 0;
  File f(std::fopen(path, "rb"));
  long fileSize = -1;
  if (f && std::fseek(f.get(), 0, SEEK_END) == 0) fileSize = std::ftell(f.get());
  if (!f || fileSize < 14 || fileSize > 0x7FFFFFF0 || std::fseek(f.get(), 0, SEEK_SET) != 0) {
    FailLoad();
    return false;
  }
  uint8_t tag[4];
  uint32_t size = 0;
  if (!LocateMidiData(f.get(), fileSize, tag, size) || size < 14) {
    FailLoad();
    return false;
  }
  // The two spare bytes let DispatchEvent look at two bytes even when a track's position equals
  // fileSize_. Their high bit is set, so a variable-length number that runs off the end never
  // appears complete; Vlq stops there by its own bounds test.
  fileData_.assign(size_t{size} + 2, 0xF7);
  std::memcpy(fileData_.data(), tag, 4);
  if (std::fread(fileData_.data() + 4, 1, size - 4, f.get()) != size - 4) {
    FailLoad();
    return false;
  }
  // Set before the tracks are read, since ReadTracks checks each chunk header against it.
  fileSize_ = size;
  division_ = static_cast<int32_t>(U16BE(&fileData_[12]));
  uint32_t format = U16BE(&fileData_[8]);
  bool ok = format == 0 ? ReadTracks0() : format == 1 ? ReadTracks1() : format == 2 ? ReadTracks2() : false;
  // A division that yields no ticks would hold the song still for ever.
  bool smpte = (division_ & 0x8000) != 0;
  if (ok && (smpte ? (division_ & 0xFF) == 0 : division_ == 0)) ok = false;
  if (!ok) {
    FailLoad();
    return false;
  }
  return true;
} catch (const std::bad_alloc&) {
  FailLoad();
  return false;
}

// Format 0 holds a single track, so the header's track count is not consulted.
bool MpPlayer::ReadTracks0() { return ReadTracks(1); }
bool MpPlayer::ReadTracks1() { return ReadTracks(U16BE(&fileData_[10])); }
bool MpPlayer::ReadTracks2() { return false; }

bool MpPlayer::ReadTracks(uint32_t count) {
  tracks_.assign(count, MpTrack{});
  // The first track follows the header at its stated length, so a header longer than the usual 6
  // bytes (p = 14) is skipped whole. The 64-bit sum keeps a huge length from wrapping back into
  // the data.
  uint64_t p = uint64_t{U32BE(&fileData_[4])} + 8;
  for (uint32_t i = 0; i < count; ++i) {
    // The whole chunk header must lie inside the data.
    if (p + 8 > fileSize_ || std::memcmp(&fileData_[p], "MTrk", 4) != 0) return false;
    tracks_[i].start = tracks_[i].position = static_cast<uint32_t>(p + 8);
    tracks_[i].length = U32BE(&fileData_[p + 4]);
    p += 8 + uint64_t{tracks_[i].length};
  }
  return true;
}

// Reads a variable-length number, seven bits a byte, and leaves `p` after it: 0x81 0x48 gives 1 x
// 128 + 72 = 200. A fourth byte that still asks for more yields 0xFFFFFFFF. At the end of the data
// `p` may finish one past fileSize_, so callers clamp it.
uint32_t MpPlayer::Vlq(uint32_t& p) const {
  uint32_t value = 0;
  for (int inRow = 1;; ++inRow) {
    uint8_t b = fileData_[p];
    value = (value << 7) | (b & 0x7F);
    ++p;
    if (!(b & 0x80) || p - 1 >= fileSize_) break;
    if (inRow == 4) {
      value = 0xFFFFFFFF;
      break;
    }
  }
  return value;
}

// Puts each track before its first event, with the delay to that event already in `wait`. The
// callers hold lock_ and set activeTracks_ to match.
void MpPlayer::RewindTracks() {
  for (size_t i = 0; i < tracks_.size(); ++i) {
    MpTrack& t = tracks_[i];
    t.position = t.start;
    t.active = 1;
    t.wait = Vlq(t.position);
    if (t.position > fileSize_) t.position = fileSize_;
    t.runningStatus = 0;
    t.trackNumber = static_cast<uint16_t>(i);
  }
}

bool MpPlayer::PlaySong(int32_t loop) {
  if (fileData_.empty()) return false;
  StopPlayer();
  tempo_ = 120;
  {
    // The mix mutex comes before lock_. Code that took them in the other order could deadlock with
    // this block.
    std::lock_guard mix(synth_->Output()->MixMutex());
    std::lock_guard<std::mutex> lock(lock_);
    playing_ = false;
    activeTracks_ = static_cast<int32_t>(tracks_.size());
    // ResetAll leaves the master volume alone, so one changed by an earlier song is put back here.
    synth_->SetMasterVolume(127);
    RewindTracks();
    synth_->ResetAll();
  }
  return StartPlayer(loop);
}

// Starts the clock from now without moving the tracks; PlaySong is what rewinds them. When
// EndTrack calls this to loop, the player thread is still there and only the clock and flags
// change.
bool MpPlayer::StartPlayer(int32_t loop) {
  std::lock_guard<std::mutex> lock(lock_);
  loop_ = loop;
  lastTime_ = synth_->GetTime();
  tickRemainder_ = 0;
  playing_ = true;
  if (!threadStarted_ || !thread_.joinable()) {
    // Joining under lock_ cannot deadlock: a thread that has cleared threadStarted_ no longer
    // takes lock_.
    if (thread_.joinable()) thread_.join();  // an ended thread not yet collected
    {
      std::lock_guard<std::mutex> done(doneMutex_);
      // Cleared before the thread starts, as a done_ left over from the last run would end the new
      // one at once.
      done_ = false;
      finished_ = false;
    }
    tickRemoved_ = false;
    try {
      thread_ = std::thread([this] { ThreadBody(); });
    } catch (const std::exception&) {
      playing_ = false;
      return false;
    }
  }
  threadStarted_ = true;
  return true;
}

// Clearing playing_ makes the next tick remove its function and signal done_; the player thread
// then resets the synthesizer and sets finished_, which this waits for.
bool MpPlayer::StopPlayer() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (playing_) {
      // Without this, a last track ending in the slice under way could loop the song and set
      // playing_ again.
      loop_ = 0;
      playing_ = false;
    }
  }
  // The lock is not held while waiting: the mixing thread may need it to
  // finish the slice that ends the song. A thread that is still ending
  // (the song ran out) is waited for too, so a new start never meets it.
  if (thread_.joinable()) {
    std::unique_lock<std::mutex> done(doneMutex_);
    // Nothing ticks while the output is closed: end the song at once.
    auto limit = std::chrono::milliseconds(synth_->Output()->Running() ? kStopWaitMs : 0);
    if (!doneCv_.wait_for(done, limit, [this] { return finished_; })) {
      // No tick came in time, so the thread is woken directly and removes the tick function
      // itself.
      done_ = true;
      doneCv_.notify_all();
    }
    // The thread needs doneMutex_ to set finished_, so joining with it held would hang.
    done.unlock();
    thread_.join();
  }
  std::lock_guard<std::mutex> lock(lock_);
  threadStarted_ = false;
  return true;
}

// This thread plays nothing: it installs the tick function, sleeps until done_ and cleans up. The
// events are sent by Advance, from the tick.
void MpPlayer::ThreadBody() {
  synth_->SetTickCallback(&PlayerTick, &tick_, &tick_.link.previousFunction, &tick_.link.previousArgument);
  tickInstalled_ = true;
  {
    std::unique_lock<std::mutex> done(doneMutex_);
    doneCv_.wait(done, [this] { return done_; });
  }
  {
    std::lock_guard mix(synth_->Output()->MixMutex());
    // Ended by StopPlayer without a tick: take the function out here.
    if (!tickRemoved_) {
      synth_->Output()->RemoveTickCallback(&PlayerTick, &tick_, &PlayerTick, tick_.link);
      tickRemoved_ = true;
    }
    synth_->ResetAll();
  }
  tickInstalled_ = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    threadStarted_ = false;
  }
  std::lock_guard<std::mutex> done(doneMutex_);
  finished_ = true;
  doneCv_.notify_all();
}

void MpPlayer::SignalDone() {
  std::lock_guard<std::mutex> done(doneMutex_);
  done_ = true;
  doneCv_.notify_all();
}

void MpPlayer::PlayerTick(void* argument) {
  auto* record = static_cast<TickRecord*>(argument);
  MpPlayer* self = record->owner;
  // Copied up front so that the chain call at the end needs nothing from the record after
  // SignalDone, which lets the player thread finish.
  MpTickLink previous = record->link;
  if (self->playing_) {
    self->Advance();
  } else if (!self->tickRemoved_) {
    self->synth_->Output()->RemoveTickCallback(&PlayerTick, record, &PlayerTick, previous);
    self->tickRemoved_ = true;
    self->SignalDone();
  }
  // The chain: the function installed before this one runs in the same slice.
  if (previous.previousFunction != nullptr &&
      !(previous.previousFunction == &PlayerTick && previous.previousArgument == argument))
    previous.previousFunction(previous.previousArgument);
}

void MpPlayer::Advance() {
  uint32_t now = synth_->GetTime();
  // Unsigned subtraction stays right when the clock wraps.
  uint32_t delta = now - lastTime_;
  lastTime_ = now;
  uint32_t ticks;
  if (division_ & 0x8000) {
    // The high byte is a negative frame rate: for 0xE728, 0xE7 is -25, so 25 frames of 0x28 = 40
    // ticks make 1000 ticks a second.
    uint32_t framesPerSecond = static_cast<uint32_t>(-static_cast<int8_t>(division_ >> 8));
    uint32_t ticksPerFrame = division_ & 0xFF;
    ticks = static_cast<uint32_t>(uint64_t{delta} * framesPerSecond * ticksPerFrame / 1000);
  } else {
    // The remainder carries part ticks over. At tempo 120, division 480 and 10 ms slices, 576000
    // gives 9 ticks and leaves 36000; the next slice has 612000 and gives 10.
    uint32_t x = static_cast<uint32_t>(tempo_) * static_cast<uint32_t>(division_) * delta + tickRemainder_;
    ticks = x / 60000;
    tickRemainder_ = x % 60000;
  }
  if (activeTracks_ <= 0) {  // a song without tracks ends at once
    std::lock_guard<std::mutex> lock(lock_);
    playing_ = false;
    return;
  }
  uint32_t elapsed = 0;
  // With 10 ticks and waits of 4 and 12, the first track's event goes out after 4, leaving the
  // other at 8; that exceeds the 6 left, so it drops to 2 for the next slice. The `<=` lets events
  // due on the last tick go out now.
  while (activeTracks_ > 0 && elapsed <= ticks) {
    MpTrack* next = nullptr;
    for (MpTrack& t : tracks_) {
      if (!t.active) continue;
      // The strict comparison keeps the earlier track on a tie, so events of one tick go out in
      // track order.
      if (next == nullptr || t.wait < next->wait) next = &t;
      if (t.wait == 0) break;
    }
    if (next == nullptr) break;
    uint32_t left = ticks - elapsed;
    uint32_t wait = next->wait;
    if (wait > left) {
      for (MpTrack& t : tracks_)
        if (t.active) t.wait -= left;
      break;
    }
    for (MpTrack& t : tracks_)
      if (t.active) t.wait -= wait;
    elapsed += wait;
    DispatchEvent(*next);
    // A restart takes effect from the next slice, so a song of nothing
    // but zero waits cannot spin here.
    if (restartedThisSlice_) {
      restartedThisSlice_ = false;
      return;
    }
  }
}

bool MpPlayer::EndTrack(MpTrack& t) {
  bool restart = false;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // A track that has already ended must not be counted down twice.
    if (!t.active) return false;
    t.active = 0;
    activeTracks_ -= 1;
    if (activeTracks_ == 0) {
      if (loop_ == -1) {
        tempo_ = 120;
        RewindTracks();
        activeTracks_ = static_cast<int32_t>(tracks_.size());
        restart = true;
      } else {
        playing_ = false;
      }
    }
  }
  // StartPlayer takes lock_, which is not recursive, so it is called after the block above has
  // released it.
  if (restart) {
    StartPlayer(-1);
    restartedThisSlice_ = true;
  }
  return restart;
}

void MpPlayer::DispatchEvent(MpTrack& t) {
  const uint8_t* data = fileData_.data();
  uint32_t pos = t.position;
  uint8_t b = data[pos++];
  if (pos >= fileSize_) {
    t.position = fileSize_;
    EndTrack(t);
    return;
  }
  uint32_t status;
  // A byte below 0x80 is already data under the running status, so it is given back to be read as
  // d1.
  if (b < 0x80) {
    status = t.runningStatus;
    --pos;
  } else {
    status = b;
    if (b < 0xF0) t.runningStatus = b;
  }
  uint8_t d1 = data[pos];
  uint8_t d2 = data[pos + 1];
  auto bounded = [this](uint32_t from, uint32_t n) { return n > fileSize_ - from ? fileSize_ - from : n; };
  switch (status >> 4) {
    case 0x8: case 0x9: case 0xA: case 0xB: case 0xE: {
      uint8_t m[3] = {static_cast<uint8_t>(status), d1, d2};
      synth_->FeedBytes(m, 3);
      pos += 2;
      break;
    }
    case 0xC: case 0xD: {
      uint8_t m[2] = {static_cast<uint8_t>(status), d1};
      synth_->FeedBytes(m, 2);
      pos += 1;
      break;
    }
    case 0xF:
      if (status == 0xF0) {
        static const uint8_t kStart = 0xF0, kEnd = 0xF7;
        // In the file a length stands between 0xF0 and the message. It is not part of the message,
        // so the start byte is sent on its own.
        synth_->FeedBytes(&kStart, 1);
        uint32_t n = Vlq(pos);
        if (pos > fileSize_) pos = fileSize_;
        n = bounded(pos, n);
        synth_->FeedBytes(data + pos, static_cast<int>(n));
        // The parser collects until 0xF7; without an end byte it would swallow the events that
        // follow.
        if (n == 0 || data[pos + n - 1] != 0xF7) synth_->FeedBytes(&kEnd, 1);
        pos += n;
      } else if (status == 0xF7) {
        uint32_t n = Vlq(pos);
        if (pos > fileSize_) pos = fileSize_;
        pos += bounded(pos, n);
      } else if (status == 0xFF) {
        uint32_t p = pos + 1;
        uint32_t n = Vlq(p);
        if (p > fileSize_) p = fileSize_;
        n = bounded(p, n);
        if (d1 == 0x2F) {
          // Returns without reading a delay: EndTrack may just have rewound the tracks, and a new
          // `wait` here would spoil the restart.
          t.position = t.start;
          EndTrack(t);
          return;
        }
        if (d1 == 0x51 && fileSize_ - p >= 3) {
          uint32_t us = static_cast<uint32_t>(data[p]) << 16 | data[p + 1] << 8 | data[p + 2];
          // The division drops the fraction: 500000 us gives 119.
          if (us != 0) tempo_ = static_cast<int32_t>(59863946u / us);  // 0 us: ignored
        }
        pos = p + n;
      } else {
        pos += 1;
      }
      break;
    default:  // a data byte before any status: skipped
      pos += 1;
      break;
  }
  if (pos > fileSize_) pos = fileSize_;
  t.position = pos;
  if (!t.active) return;
  t.wait = Vlq(t.position);
  if (t.position > fileSize_) t.position = fileSize_;
  // When the end-of-track event comes next, its delay is dropped and the track ends on the current
  // tick.
  if (data[t.position] == 0xFF && data[t.position + 1] == 0x2F) t.wait = 0;
}

}  // namespace ruk::midi
