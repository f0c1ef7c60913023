// The output: open and close, the source list, the tick pair and the
// mixing thread with its 16 slices per buffer.
#include "mp_wave_out.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mp_voice.h"

namespace ruk::midi {
namespace {

// Turns registered sound sources into a steady stream of sample buffers for a sink. FillNext takes
// the next buffer of a ring in sampleMemory_, and MixSlice fills it slice by slice: it advances
// the clock, runs the tick function, lets each linked source add into a 32-bit mix and converts
// the sum to 8 or 16 bits. The mixing thread drives this at the pace WaitWritable allows; without
// a thread, RenderBuffers does. mixMutex_ guards the source list and is taken before tickMutex_
// where both are needed, which guards the tick pair.
constexpr int kSlicesPerBuffer = 16;
constexpr int kMaxMixValues = 352;  // 176 frames x 2 channels at 44100 Hz
// A wake-up that finds more buffers than this to refill plays silence in
// the rest, so a stalled mixer catches up instead of lagging for good.
constexpr int kMixedPerWake = 12;

// Eight-bit samples are unsigned with silence at 128, so a sum of 0 becomes 128, 200 is clamped to
// 255 and -200 to 0.
void ConvertTo8(const int32_t* mix, int count, uint8_t* out) {
  for (int i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(std::clamp(mix[i] + 128, 0, 255));
}

void ConvertTo16(const int32_t* mix, int count, uint8_t* out) {
  int i = 0;
#if defined(__SSE2__)
  // Saturating packs clamp to the 16-bit range as below, eight values at a
  // time; x86 stores them little-endian.
  for (; i + 8 <= count; i += 8) {
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mix + i));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mix + i + 4));
    // The low half goes first so that the eight packed samples keep their order in the buffer.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packs_epi32(low, high));
  }
#endif
  // Handles the values left over from the blocks of eight, or all of them without SSE2. A sum of
  // 40000 is clamped to 32767 and stored as the bytes FF 7F.
  for (; i < count; ++i) {
    auto v = static_cast<uint16_t>(static_cast<int16_t>(std::clamp(mix[i], -32768, 32767)));
    out[2 * i] = static_cast<uint8_t>(v);
    out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
}

}  // namespace

MpWaveOut::~MpWaveOut() { Close(); }

bool MpWaveOut::Open(int bits, int rate, int channels) {
  return OpenWith(MakeSinkFromEnvironment(), bits, rate, channels, true);
}

bool MpWaveOut::OpenWith(std::unique_ptr<MpWaveSink> sink, int bits, int rate, int channels,
                         bool withThread) {
  // Closing first detaches the old sources and joins the old thread, so the format fields and the
  // sample memory can change without a reader.
  Close();
  if (rate != 11025 && rate != 22050 && rate != 44100) {
    status = kStatusBadFormat;
    return false;
  }
  bits_ = bits;
  channels_ = channels;
  rate_ = rate;
  // Gives 44, 88 or 176 frames for the three accepted rates, about 4 ms each. At 44100 Hz in
  // 16-bit stereo a buffer is then 16 x 176 x 4 = 11264 bytes.
  framesPerSlice_ = rate * 44 / 11025;
  int blockAlign = bits * channels / 8;
  bufferBytes_ = kSlicesPerBuffer * framesPerSlice_ * blockAlign;
  MpWaveFormat format{rate, bits, channels, bufferBytes_, kSlicesPerBuffer * framesPerSlice_};
  try {
    sampleMemory_.assign(static_cast<size_t>(bufferBytes_) * kBufferCount, bits == 8 ? 0x80 : 0);
  } catch (const std::bad_alloc&) {
    status = kStatusNoMemory;
    return false;
  }
  if (!sink->Open(format)) {
    // The reason is copied now because the sink is still owned by this call and is destroyed on
    // return.
    sinkError_ = sink->Error();
    status = kStatusDevice;
    sampleMemory_.clear();
    return false;
  }
  sink_ = std::move(sink);
  nextBuffer_ = 0;
  // The eight silent buffers start the device together.
  for (int i = 0; i < kBufferCount; ++i) {
    if (!sink_->Write(&sampleMemory_[static_cast<size_t>(i) * bufferBytes_])) {
      sinkError_ = sink_->Error();
      sink_->Close();
      sink_.reset();
      status = kStatusDevice;
      return false;
    }
  }
  // Must be set before the thread starts, since MixThread leaves its loop as soon as it reads
  // false.
  running_ = true;
  if (withThread) {
    try {
      mixThread_ = std::thread([this] { MixThread(); });
    } catch (const std::exception&) {
      running_ = false;
      sink_->Close();
      sink_.reset();
      status = kStatusNoMemory;
      return false;
    }
  }
  return true;
}

void MpWaveOut::Close() {
  {
    std::lock_guard lock(mixMutex_);
    while (sources_ != nullptr) {
      // Each source is stopped and fully unlinked, so it can be attached again after a later open.
      MpSoundSource* s = sources_;
      s->ClearLoop();
      s->StopSource();
      sources_ = s->next;
      if (sources_ != nullptr) sources_->prev = nullptr;
      s->prev = s->next = nullptr;
      s->linked = false;
    }
  }
  // The flag is cleared before the wake-up, so the woken thread sees it and leaves instead of
  // waiting again. mixMutex_ is already released here because the thread may need it to finish its
  // slice; a caller that holds MixMutex would block the join.
  running_ = false;
  if (mixThread_.joinable()) {
    if (sink_) sink_->Wake();
    mixThread_.join();
  }
  if (sink_) {
    sink_->Close();
    sink_.reset();
  }
  sampleMemory_.clear();
  sampleMemory_.shrink_to_fit();
  status = 0;
  bits_ = 8;
  channels_ = 1;
  rate_ = 11025;
  framesPerSlice_ = 44;
  bufferBytes_ = 0;
  nextBuffer_ = 0;
}

// Zero channels means the output's own count. A mono source may join a stereo output, but a stereo
// source is refused by a mono one. The source takes over the output's rate and sample size and
// goes to the end of the list.
bool MpWaveOut::AttachSource(MpSoundSource* source, int c) {
  if (c == 0) c = channels_;
  if (source == nullptr || !(c == channels_ || (channels_ == 2 && c == 1))) return false;
  std::lock_guard lock(mixMutex_);
  if (source->linked) return false;
  source->rate = rate_;
  source->bits = bits_;
  source->channels = c;
  source->pan = 64;
  source->next = nullptr;
  source->prev = nullptr;
  if (sources_ == nullptr) {
    sources_ = source;
  } else {
    MpSoundSource* last = sources_;
    while (last->next != nullptr) last = last->next;
    last->next = source;
    source->prev = last;
  }
  source->linked = true;
  return true;
}

// The stop request is made even for a source that is not linked. Once this returns to another
// thread, the mixer no longer reaches the source through the list.
void MpWaveOut::DetachSource(MpSoundSource* source) {
  std::lock_guard lock(mixMutex_);
  source->ClearLoop();
  source->StopSource();
  if (!source->linked) return;
  if (source->prev != nullptr) source->prev->next = source->next;
  else sources_ = source->next;
  if (source->next != nullptr) source->next->prev = source->prev;
  source->prev = source->next = nullptr;
  source->linked = false;
}

void MpWaveOut::SetTickCallback(MpTickCallback function, void* argument, MpTickCallback* oldFunction,
                                void** oldArgument) {
  std::this_thread::yield();
  std::lock_guard<std::mutex> lock(tickMutex_);
  // The old pair is handed out before the new one is installed, under one lock, so a chaining
  // function finds its predecessor in place at its first call.
  if (oldFunction != nullptr) *oldFunction = tickFunction_;
  if (oldArgument != nullptr) *oldArgument = tickArgument_;
  tickFunction_ = function;
  tickArgument_ = argument;
}

void MpWaveOut::RemoveTickCallback(MpTickCallback function, void* argument, MpTickCallback chainFunction,
                                   const MpTickLink& previous) {
  std::lock_guard<std::mutex> lock(tickMutex_);
  if (tickFunction_ == function && tickArgument_ == argument) {
    tickFunction_ = previous.previousFunction;
    tickArgument_ = previous.previousArgument;
    return;
  }
  // Installed later functions of the chain keep their place: the one
  // that calls this function is pointed at this function's predecessor.
  MpTickCallback f = tickFunction_;
  void* a = tickArgument_;
  // Only an argument paired with chainFunction is known to begin with an MpTickLink, so the walk
  // stops at the first other function. With C installed over B over A, removing B rewrites C's
  // link to A. The guard ends the walk if the links form a circle.
  for (int guard = 0; f == chainFunction && a != nullptr && guard < 65536; ++guard) {
    auto* link = static_cast<MpTickLink*>(a);
    if (link->previousFunction == function && link->previousArgument == argument) {
      *link = previous;
      return;
    }
    f = link->previousFunction;
    a = link->previousArgument;
  }
}

bool MpWaveOut::TickInstalled() const {
  std::lock_guard<std::mutex> lock(tickMutex_);
  return tickFunction_ != nullptr;
}

// The caller holds mixMutex_, as the list may change otherwise.
bool MpWaveOut::AnySounding() const {
  for (MpSoundSource* s = sources_; s != nullptr; s = s->next)
    if (s->Sounding()) return true;
  return false;
}

void MpWaveOut::MixThread() {
  while (running_) {
    bool busy;
    {
      std::lock_guard lock(mixMutex_);
      busy = AnySounding();
    }
    // An installed tick function counts as busy even in silence, because a song may be between
    // notes.
    busy = busy || TickInstalled();
    int ready = sink_->WaitWritable(busy);
    for (int i = 0; i < ready; ++i)
      if (!FillNext(i)) break;
  }
}

void MpWaveOut::RenderBuffers(int count) {
  // Index 0 keeps every buffer below the catch-up limit, so all of them are really mixed.
  for (int i = 0; i < count; ++i) FillNext(0);
}

bool MpWaveOut::FillNext(int index) {
  if (!running_ || !sink_) return false;
  uint8_t* buffer = &sampleMemory_[static_cast<size_t>(nextBuffer_) * bufferBytes_];
  nextBuffer_ = (nextBuffer_ + 1) % kBufferCount;
  if (index >= kMixedPerWake) {
    // A silent buffer runs no ticks and does not advance time_, so songs stand still while it
    // plays.
    std::memset(buffer, bits_ == 8 ? 0x80 : 0, static_cast<size_t>(bufferBytes_));
  } else {
    int sliceBytes = bufferBytes_ / kSlicesPerBuffer;
    for (int s = 0; s < kSlicesPerBuffer; ++s) MixSlice(buffer + s * sliceBytes);
  }
  // No lock is held here, so other threads can change sources while the sink writes.
  sink_->Write(buffer);
  return true;
}

void MpWaveOut::MixSlice(uint8_t* into) {
  std::lock_guard lock(mixMutex_);
  // Counts a slice as 4 ms, before the tick function runs, so that function reads the time of the
  // slice it prepares.
  time_.fetch_add(4, std::memory_order_relaxed);
  MpTickCallback function;
  void* argument;
  {
    std::lock_guard<std::mutex> tick(tickMutex_);
    function = tickFunction_;
    argument = tickArgument_;
  }
  // Called without tickMutex_, which is not recursive, so the function may install or remove tick
  // functions itself. It runs before the sources are mixed, so what it starts is heard in this
  // same slice.
  if (function != nullptr) function(argument);
  int32_t mix[kMaxMixValues];
  int values = framesPerSlice_ * channels_;
  std::memset(mix, 0, sizeof(int32_t) * static_cast<size_t>(values));
  for (MpSoundSource* s = sources_; s != nullptr; s = s->next) s->Mix(mix, framesPerSlice_);
  if (bits_ == 8) ConvertTo8(mix, values, into);
  else ConvertTo16(mix, values, into);
}

}  // namespace ruk::midi
