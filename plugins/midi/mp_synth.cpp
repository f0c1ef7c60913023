// MIDI messages to voice actions.
#include "mp_synth.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace ruk::midi {
namespace {

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

// Pitch of note `n` bent by `b` (0..16383, centre 8192) over a range of `r` semitones. The bend is
// cut into 2r semitone steps and the pitch interpolated within one. For r = 2, b = 9216: c = 2, lo
// = 8192, hi = 12288, so the result lies 1024/4096, a quarter, of the way from note n to n + 1.
int32_t BendPitch(int32_t r, int32_t n, int32_t b) {
  const int32_t* freq = FrequencyTable();
  n &= 127;
  // Besides being the exact answer, this keeps a zero range out of the divisions below.
  if (b == 8192 || r == 0) return freq[n];
  int64_t c = (int64_t{r} * b * 2) / 16384;
  int64_t lo = c * 16384 / (2 * int64_t{r});
  int64_t hi = (c + 1) * 16384 / (2 * int64_t{r});
  int64_t x = b - lo;
  int64_t w = hi - lo;
  if (w == 0) w = 1;
  int64_t m = n + c - r;
  if (m < 0) m = 0;
  // Capped at 126 because freq[m + 1] is read as well and the table is indexed by notes up to 127.
  if (m > 126) m = 126;
  return static_cast<int32_t>((int64_t{freq[m]} * (w - x) + int64_t{freq[m + 1]} * x) / w);
}

MpSynth::~MpSynth() { DestroyVoices(); }

void MpSynth::DestroyVoices() {
  voices_.reset();  // each voice leaves the output's list
  slots_.reset();
  voiceCount_ = 0;
  // The lists point into the slots just freed.
  for (MpChannel& ch : channels_) ch.voiceList = nullptr;
}

bool MpSynth::LoadBank(const char* path) {
  status = ruk::midi::LoadBank(path, bank_);
  for (MpChannel& ch : channels_) ch.instrument = &bank_.melodic[ch.program & 127];
  return status == 0;
}

// The old voices go first, so any failure leaves voiceCount_ at 0, and NoteOn then drops its
// notes.
bool MpSynth::CreateVoices(int count) {
  DestroyVoices();
  if (!bank_.Loaded()) {
    status = kStatusNoBank;
    return false;
  }
  voices_.reset(new (std::nothrow) MpVoice[count]);
  if (!voices_) {
    status = kStatusNoMemory;
    return false;
  }
  slots_.reset(new (std::nothrow) MpVoiceSlot[count]);
  if (!slots_) {
    voices_.reset();
    status = kStatusNoMemory;
    return false;
  }
  voiceCount_ = count;
  for (int i = 0; i < count; ++i) {
    voices_[i].SetPool(bank_.pool.data(), bank_.pool.size());
    voices_[i].Attach(output_);
    voices_[i].SetInstrument(bank_.melodic[0]);
  }
  // Also pairs each slot with its voice; NoteOn must not use a slot before that.
  ResetAll();
  return true;
}

uint32_t MpSynth::GetTime() { return output_->GetTime(); }

void MpSynth::SetTickCallback(MpTickCallback function, void* argument, MpTickCallback* oldFunction,
                              void** oldArgument) {
  output_->SetTickCallback(function, argument, oldFunction, oldArgument);
}

void MpSynth::SetMasterVolume(int32_t v) {
  masterVolume_ = Clamp(v, 0, 128);
  Recompute();
}

void MpSynth::SetSynthVolume(int32_t v) {
  volume_ = Clamp(v, 0, 128);
  Recompute();
}

void MpSynth::Recompute() {
  // Both volumes run 0..128, so the gain does too: 128 and 127 give 127.
  masterGain_ = volume_ * masterVolume_ >> 7;
  // Slots keep their velocity so that sounding notes can be rescaled: channel gain 24, velocity
  // 100 and master gain 127 give 304800 >> 14 = 18.
  for (MpChannel& ch : channels_)
    for (MpVoiceSlot* s = ch.voiceList; s != nullptr; s = s->next)
      s->voice->SetVoiceVolume(static_cast<uint32_t>(int64_t{ch.gain} * s->velocity * masterGain_ >> 14));
}

// ---- Parser ---------------------------------------------------------------

bool MpSynth::FeedBytes(const uint8_t* bytes, int count) {
  // messageCount_ is the parser's state and outlives the call, so a message may arrive in pieces.
  // It returns to 0 after each message and no running status is kept: the sender must repeat the
  // status byte, as DispatchEvent does.
  for (int i = 0; i < count; ++i) {
    uint8_t b = bytes[i];
    // A system-exclusive message ends at 0xF7 even when it is shorter
    // than three bytes, so an empty one does not swallow the messages
    // after it.
    if (b == 0xF7 && messageCount_ >= 1 && message_[0] == 0xF0) {
      SystemExclusive();
      messageCount_ = 0;
      continue;
    }
    switch (messageCount_) {
      case 0:
        message_[0] = b;
        // A data byte with no message open is dropped.
        if (b & 0x80) messageCount_ = 1;
        break;
      case 1: {
        message_[1] = b;
        uint8_t kind = message_[0] & 0xF0;
        if (kind == 0xC0) {
          ProgramChange(channels_[message_[0] & 15], b);
          messageCount_ = 0;
        } else if (kind == 0xD0) {
          messageCount_ = 0;
        } else {
          messageCount_ = 2;
        }
        break;
      }
      case 2:
        message_[2] = b;
        // Messages with a status of 0xF0 or above have no fixed length here and go on collecting
        // until 0xF7.
        if ((message_[0] & 0xF0) == 0xF0) {
          messageCount_ = 3;
        } else {
          Dispatch();
          messageCount_ = 0;
        }
        break;
      default:
        // Bytes after the sixteenth are dropped but the end is still awaited. The longest pattern
        // SystemExclusive tests has ten.
        if (b == 0xF7) {
          SystemExclusive();
          messageCount_ = 0;
        } else if (messageCount_ < 16) {
          message_[messageCount_++] = b;
        }
        break;
    }
  }
  return true;
}

void MpSynth::Dispatch() {
  int channel = message_[0] & 15;
  int d1 = message_[1] & 0x7F;
  int d2 = message_[2] & 0x7F;
  switch (message_[0] & 0xF0) {
    case 0x80: NoteOff(channel, d1); break;
    case 0x90:
      // By the MIDI convention, a note-on with velocity 0 is a note-off.
      if (d2 == 0) NoteOff(channel, d1);
      else NoteOn(channel, d1, d2);
      break;
    case 0xB0: ControlChange(channel, d1, d2); break;
    // The low seven bits come first: 0 then 64 gives 8192, the centre.
    case 0xE0: PitchBend(channel, d1 | d2 << 7); break;
    default: break;
  }
}

// Sounding voices keep their instrument; the change is heard from the next NoteOn. On a drum
// channel the program picks the drum map instead.
void MpSynth::ProgramChange(MpChannel& ch, int data) {
  ch.program = data & 0x7F;
  ch.instrument = &bank_.melodic[ch.program];
}

// ---- Notes ----------------------------------------------------------------

void MpSynth::NoteOff(int channel, int note) {
  // One match is enough, because NoteOn reuses a slot that already has the note and so a channel's
  // list holds it at most once.
  for (MpVoiceSlot* s = channels_[channel].voiceList; s != nullptr; s = s->next) {
    if (s->note == note) {
      s->velocity = 0;
      s->voice->Release();
      return;
    }
  }
}

// Unlinks the slot through slot->channel, so that field must still name the old channel; NoteOn
// updates it afterwards. The new head is read after the unlinking, which makes a move within one
// channel work too.
void MpSynth::MoveToHead(MpVoiceSlot* slot, int channel) {
  MpChannel& old = channels_[slot->channel];
  if (slot->prev != nullptr) slot->prev->next = slot->next;
  else if (old.voiceList == slot) old.voiceList = slot->next;
  if (slot->next != nullptr) slot->next->prev = slot->prev;
  MpChannel& ch = channels_[channel];
  slot->prev = nullptr;
  slot->next = ch.voiceList;
  if (ch.voiceList != nullptr) ch.voiceList->prev = slot;
  ch.voiceList = slot;
}

void MpSynth::NoteOn(int channel, int note, int velocity) {
  MpChannel& ch = channels_[channel];
  const MpInstrument* instrument = ch.isDrum ? bank_.Drum(ch.program, note) : ch.instrument;
  if (instrument == nullptr || voiceCount_ == 0) return;  // no drum for this note

  MpVoiceSlot* slot = nullptr;
  for (MpVoiceSlot* s = ch.voiceList; s != nullptr; s = s->next) {
    // A repeated note restarts its own voice. On a drum channel, so does another note that plays
    // the same drum record.
    if (s->note == note || (ch.isDrum && s->voice->instrument.id == instrument->id)) {
      slot = s;
      break;
    }
  }
  if (slot == nullptr) {
    int chosen = -1;
    // A silent voice is preferred; failing that, one whose key is up is cut short while it fades.
    for (int i = 0; i < voiceCount_ && chosen < 0; ++i)
      if (!voices_[i].active) chosen = i;
    for (int i = 0; i < voiceCount_ && chosen < 0; ++i)
      if (!voices_[i].noteOn) chosen = i;
    if (chosen < 0) return;  // every voice holds a key: the note is dropped
    // The slot that drives voice `chosen` (slots may have swapped voices
    // only through resets, which pair slot i with voice i).
    slot = &slots_[chosen];
    MoveToHead(slot, channel);
    slot->note = note;
    slot->frequency = FrequencyTable()[note];
    slot->channel = channel;
    slot->bend = ch.bend;
  }
  MpVoice& v = *slot->voice;
  v.SetVoiceVolume(static_cast<uint32_t>(int64_t{masterGain_} * ch.gain * velocity >> 14));
  v.SetInstrument(*instrument);
  slot->bend = ch.bend;
  slot->velocity = velocity;
  v.NoteOn(BendPitch(ch.bendRange, slot->note, slot->bend));
  v.pan = ch.pan > 127 ? 127 : ch.pan;
}

void MpSynth::PitchBend(int channel, int value) {
  MpChannel& ch = channels_[channel];
  // Kept for later notes, which start already bent. Only active voices are retuned now.
  ch.bend = value;
  for (MpVoiceSlot* s = ch.voiceList; s != nullptr; s = s->next) {
    if (!s->voice->active) continue;
    s->bend = value;
    s->voice->SetPitch(BendPitch(ch.bendRange, s->note, value));
  }
}

// ---- Controllers ----------------------------------------------------------

void MpSynth::ControlChange(int channel, int controller, int value) {
  MpChannel& ch = channels_[channel];
  switch (controller) {
    case 1: {
      // Modulation 0..127 becomes 0..31 in 16.16 steps, added to the instrument's own depth and
      // capped at 63 (0x3F0000).
      int32_t d = (value >> 2) << 16;
      for (MpVoiceSlot* s = ch.voiceList; s != nullptr; s = s->next) {
        s->voice->modDepth = d;
        s->voice->depthTarget = Clamp(s->voice->instrument.lfoDepth + d, 0, 0x3F0000);
      }
      ch.modulation = value;
      break;
    }
    case 6:
      // Data entry counts only while parameter 0, the bend range, is selected. The step afterwards
      // moves the selection on, so a second data byte leaves the range alone.
      if (ch.rpn == 0) ch.bendRange = value;
      ch.rpn += 1;
      break;
    case 7:
    case 11:
      ch.volume = value;
      // Volume 100 with expression 127 gives 12700 >> 9 = 24, the gain GmReset sets directly.
      ch.gain = value * ch.expression >> 9;
      for (MpVoiceSlot* s = ch.voiceList; s != nullptr; s = s->next)
        s->voice->SetVoiceVolume(static_cast<uint32_t>(ch.gain * masterGain_ >> 7));
      break;
    case 10: {
      // Values 1..127 map to 0..126; 0 asks for a random place in the same range.
      int32_t p = value == 0 ? std::rand() % 127 : value - 1;
      for (MpVoiceSlot* s = ch.voiceList; s != nullptr; s = s->next) s->voice->pan = p;
      ch.pan = p;
      break;
    }
    case 64: {
      bool on = value >= 64;
      for (MpVoiceSlot* s = ch.voiceList; s != nullptr; s = s->next) s->voice->SetSustain(on);
      ch.sustain = on;
      break;
    }
    // Controllers 100 and 101 set the low and high seven bits of the parameter number, each
    // keeping the other half.
    case 100: ch.rpn = (ch.rpn & 0x3F80) | value; break;
    case 101: ch.rpn = (ch.rpn & 0x7F) | value << 7; break;
    case 120:
      for (MpVoiceSlot* s = ch.voiceList; s != nullptr; s = s->next) s->voice->Release();
      break;
    case 121:
      masterVolume_ = 127;
      Recompute();
      ch.volume = 100;
      ch.expression = 127;
      ch.sustain = 0;
      ch.modulation = 0;
      ch.pan = 64;
      ch.bendRange = 2;
      // Any number but 0 will do to make data entry leave the bend range alone until a parameter
      // is selected.
      ch.rpn = 1023;
      break;
    default: break;
  }
}

// ---- System exclusive -----------------------------------------------------

void MpSynth::SystemExclusive() {
  const uint8_t* m = message_;
  // Tests the start of the message, so extra bytes do not matter but a message shorter than the
  // pattern fails. The closing 0xF7 is not stored and is absent from the patterns.
  auto matches = [&](std::initializer_list<int> pattern) {  // -1: any byte
    int i = 0;
    for (int p : pattern) {
      if (i >= messageCount_) return false;
      if (p >= 0 && m[i] != p) return false;
      ++i;
    }
    return true;
  };
  // The General MIDI "system on" message and the GS reset.
  if (matches({0xF0, 0x7E, 0x7F, 0x09, 0x01}) ||
      matches({0xF0, 0x41, -1, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41})) {
    GmReset();
  } else if (matches({0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, -1, 0x15, 0x02, -1})) {
    int b = m[6] & 0x0F;
    // GS numbers its parts so that 0 is channel index 9, 1..9 are 0..8, and 10..15 stand for
    // themselves.
    int channel = b == 0 ? 9 : b <= 9 ? b - 1 : b;
    channels_[channel].isDrum = 1;
  } else if (matches({0xF0, 0x7F, 0x7F, 0x04, 0x01, -1, -1})) {
    // m[5] is the fine part of the volume and is passed over.
    SetMasterVolume(m[6] & 0x7F);
  }
}

// ---- Resets ---------------------------------------------------------------

void MpSynth::ResetSlotsInPoolOrder() {
  // Chains the slots into one list as channel 0's. The caller must then point channel 0 at
  // slots_[0] and clear the other lists, or MoveToHead would unlink from the wrong one.
  for (int i = 0; i < voiceCount_; ++i) {
    MpVoiceSlot& s = slots_[i];
    s.voice = &voices_[i];
    s.note = -1;
    s.frequency = 0;
    s.bend = 8192;
    s.channel = 0;
    s.prev = i > 0 ? &slots_[i - 1] : nullptr;
    s.next = i + 1 < voiceCount_ ? &slots_[i + 1] : nullptr;
  }
}

void MpSynth::GmReset() {
  for (int i = 0; i < voiceCount_; ++i) {
    MpVoice& v = voices_[i];
    // Sounding notes are released and may fade, where ResetAll kills them.
    v.Release();
    v.pan = 64;
    v.modDepth = 0;
    v.depthTarget = Clamp(v.instrument.lfoDepth, 0, 0x3F0000);
    v.SetSustain(false);
  }
  ResetSlotsInPoolOrder();
  for (int c = 0; c < 16; ++c) {
    MpChannel& ch = channels_[c];
    ch.volume = 100;
    ch.expression = 127;
    ch.gain = 24;
    ch.bend = 8192;
    ch.bendRange = 2;
    ch.isDrum = c == 9;
    ch.instrument = &bank_.melodic[0];
    ch.pan = 64;
    ch.rpn = 1023;
    ch.voiceList = nullptr;
  }
  channels_[0].voiceList = voiceCount_ > 0 ? &slots_[0] : nullptr;
  masterVolume_ = 127;
  Recompute();
}

// Silences the voices and returns the channels to their defaults, leaving both volumes as they
// are.
bool MpSynth::ResetAll() {
  for (int i = 0; i < voiceCount_; ++i) {
    voices_[i].Kill();
    voices_[i].pan = 64;
  }
  ResetSlotsInPoolOrder();
  for (int c = 0; c < 16; ++c) {
    MpChannel& ch = channels_[c];
    ch = MpChannel{};
    ch.isDrum = c == 9;
    ch.instrument = &bank_.melodic[0];
  }
  // A half-received message is forgotten, so the next byte is read as the start of a new one.
  messageCount_ = 0;
  channels_[0].voiceList = voiceCount_ > 0 ? &slots_[0] : nullptr;
  return true;
}

}  // namespace ruk::midi
