// The Midi plug-in's exports: the one wave output, device handles that tie
// a player to a synthesizer, and the status numbers scripts see.
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

#include "mp_player.h"
#include "mp_synth.h"
#include "mp_wave_out.h"
#include "ruk_plugin_support.h"

using namespace ruk::midi;
namespace plugin = ruk::plugin;

namespace {

// Result words.
constexpr RukWord kOk = 0;
constexpr RukWord kRefused = 1;
constexpr RukWord kNoMemory = 3;
constexpr RukWord kBadArgument = 5;
constexpr RukWord kBankFailed = 7;
constexpr RukWord kOpenFailed = 9;
constexpr RukWord kNotInitialized = 11;
constexpr RukWord kNotDevice = 13;

const char kDeviceTag[] = "hMpMidiDevice";

struct Device {
  const char* tag;
  MpSynth* synth;
  MpPlayer* player;
};

struct Device;
void EndEverything(bool releaseBlocks);

struct PluginState {
  // At process exit (or when the library goes without TearDown) no thread
  // of the plug-in may outlive it: songs stop, the output closes. The
  // handle blocks belong to the host's heap, which is going too.
  ~PluginState() { EndEverything(false); }
  bool initialized = false;
  MpWaveOut output;
  plugin::HandleRegistry devices;
  bool reportedDevice = false;
};

PluginState& State() {
  static PluginState state;
  return state;
}

// The file name of a string argument, as MultiByteToNewWide hands it over
// (bytes on this platform); freed with MemFree.
struct HostName {
  explicit HostName(RukString s) {
    plugin::StringBytes bytes = plugin::ReadString(s);
    text = plugin::Host().MultiByteToNewWide(bytes.data, static_cast<int32_t>(bytes.length));
  }
  ~HostName() {
    if (text != nullptr) plugin::Host().MemFree(text);
  }
  HostName(const HostName&) = delete;
  HostName& operator=(const HostName&) = delete;
  RukNativeChar* text;
};

// 0 with the device, or the status for handle 0, odd handles and others.
RukWord FindDevice(RukWord handle, Device** device) {
  if (handle == 0) return kBadArgument;
  if (handle & 1) return kNotDevice;
  *device = State().devices.Find<Device>(handle, kDeviceTag);
  return *device == nullptr ? kNotDevice : kOk;
}

void DestroyDevice(Device* d, bool releaseBlock = true) {
  delete d->player;  // stops the song first (its thread takes the mix lock)
  d->player = nullptr;
  {
    std::lock_guard mix(State().output.MixMutex());
    delete d->synth;  // its voices leave the output
    d->synth = nullptr;
  }
  if (releaseBlock) State().devices.Release(d);
}

// Stops every song (while the output still runs, so each player leaves the
// tick chain the usual way), closes the output and frees every device.
void EndEverything(bool releaseBlocks) {
  PluginState& s = State();
  std::vector<Device*> devices;
  s.devices.ForEach([&](void* object) { devices.push_back(static_cast<Device*>(object)); });
  for (Device* d : devices)
    if (d->player != nullptr) d->player->StopPlayer();
  s.output.Close();
  for (Device* d : devices) DestroyDevice(d, releaseBlocks);
  s.initialized = false;
}

}  // namespace

RUK_PLUGIN_SETUP()

RUK_EXPORT RukWord Initialize(RukWord* args) {
  PluginState& s = State();
  if (s.initialized) return kRefused;
  uint32_t rate = args[0], bits = args[1], channels = args[2];
  if ((rate != 11025 && rate != 22050 && rate != 44100) || (bits != 8 && bits != 16) ||
      (channels != 1 && channels != 2))
    return kBadArgument;
  if (!s.output.Open(static_cast<int>(bits), static_cast<int>(rate), static_cast<int>(channels))) {
    uint32_t status = s.output.status;
    if (status == kStatusDevice && !s.reportedDevice) {
      std::fprintf(stderr, "Midi: no sound output: %s\n", s.output.SinkError().c_str());
      s.reportedDevice = true;
    }
    s.output.Close();
    s.output.status = status;
    return status == kStatusNoMemory ? kNoMemory : kOpenFailed;
  }
  s.initialized = true;
  return kOk;
}

RUK_EXPORT RukWord Terminate(RukWord*) {
  PluginState& s = State();
  if (!s.initialized) return kNotInitialized;
  s.output.Close();
  s.initialized = false;
  return kOk;
}

RUK_EXPORT RukWord Create(RukWord* args) {
  PluginState& s = State();
  if (!s.initialized) return kNotInitialized;
  uint32_t voices = args[0];
  if (voices == 0 || voices > 64) return kBadArgument;
  HostName name(args[1]);
  if (name.text == nullptr) return kNoMemory;
  Device* d = s.devices.New<Device>(kDeviceTag);
  if (d == nullptr) return kNoMemory;
  d->synth = new (std::nothrow) MpSynth(&s.output);
  if (d->synth == nullptr) {
    s.devices.Release(d);
    return kNoMemory;
  }
  if (!d->synth->LoadBank(name.text)) {
    DestroyDevice(d);
    return kBankFailed;
  }
  bool made;
  {
    // New voices join the list being mixed: they are set up before the
    // mixing thread can reach them.
    std::lock_guard mix(s.output.MixMutex());
    made = d->synth->CreateVoices(static_cast<int>(voices));
  }
  if (made) d->player = new (std::nothrow) MpPlayer(d->synth);
  if (!made || d->player == nullptr) {
    DestroyDevice(d);
    return kNoMemory;
  }
  return plugin::HandleOf(d);
}

RUK_EXPORT RukWord Delete(RukWord* args) {
  PluginState& s = State();
  Device* d = nullptr;
  if (s.initialized && FindDevice(args[0], &d) == kOk) DestroyDevice(d);
  return kOk;
}

RUK_EXPORT RukWord LoadFile(RukWord* args) {
  if (!State().initialized) return kNotInitialized;
  if (args[0] == 0 || args[1] == 0) return kBadArgument;
  if (args[0] & 1) return kNotDevice;
  HostName name(args[1]);
  if (name.text == nullptr) return kNoMemory;
  Device* d = nullptr;
  if (FindDevice(args[0], &d) != kOk) return kNotDevice;
  return d->player->LoadSong(name.text) ? kOk : kOpenFailed;
}

RUK_EXPORT RukWord Play(RukWord* args) {
  if (!State().initialized) return kNotInitialized;
  int32_t mode = static_cast<int32_t>(args[1]);
  if (mode != 1 && mode != -1) return kBadArgument;
  Device* d = nullptr;
  if (RukWord rc = FindDevice(args[0], &d)) return rc;
  return d->player->PlaySong(mode == 1 ? 0 : -1) ? kOk : kRefused;
}

RUK_EXPORT RukWord Stop(RukWord* args) {
  if (!State().initialized) return kNotInitialized;
  Device* d = nullptr;
  if (RukWord rc = FindDevice(args[0], &d)) return rc;
  d->player->StopPlayer();
  return kOk;
}

RUK_EXPORT RukWord IsPlaying(RukWord* args) {
  Device* d = nullptr;
  if (!State().initialized || FindDevice(args[0], &d) != kOk) return 0;
  return d->player->Playing() ? 1 : 0;
}

RUK_EXPORT RukWord Reset(RukWord* args) {
  PluginState& s = State();
  if (!s.initialized) return kNotInitialized;
  Device* d = nullptr;
  if (RukWord rc = FindDevice(args[0], &d)) return rc;
  std::lock_guard mix(s.output.MixMutex());
  d->synth->ResetAll();
  return kOk;
}

RUK_EXPORT RukWord SetVolume(RukWord* args) {
  PluginState& s = State();
  if (!s.initialized) return kNotInitialized;
  if (args[1] > 127) return kBadArgument;
  Device* d = nullptr;
  if (RukWord rc = FindDevice(args[0], &d)) return rc;
  std::lock_guard mix(s.output.MixMutex());
  d->synth->SetSynthVolume(static_cast<int32_t>(args[1]));
  return kOk;
}

// Called by the host when the module is unloaded and at the end of the
// run: every song stops, every device goes, the output closes.
RUK_EXPORT void TearDown(void) { EndEverything(true); }
