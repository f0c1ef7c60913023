/*
 * Plays one song through a real output, synthesizer and player and collects the sound in memory.
 * The function calls RenderBuffers itself, so song time advances only with those calls, while the
 * player's own thread installs the tick that they drive. An output, bank or voices that cannot be
 * set up end it early with an empty result.
 */
#include "midi_fixtures.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace ruk::test::midi {

using namespace ruk::midi;

Render RenderSong(const std::string& bank, const std::string& path, int rate, int bits, int channels,
                  int voices, int maxBuffers, int tail) {
  Render result;
  MpWaveOut out;
  auto sink = std::make_unique<MpMemorySink>();
  // The output owns the sink from here on, so the bytes are copied out before Close.
  MpMemorySink* memory = sink.get();
  if (!out.OpenWith(std::move(sink), bits, rate, channels, false)) return result;
  size_t priming = memory->bytes.size();
  // Equal marks give empty bytes when the song does not load or start.
  size_t keep = priming;
  {
    auto synth = std::make_unique<MpSynth>(&out);
    if (!synth->LoadBank(bank.c_str())) return result;
    {
      std::lock_guard mix(out.MixMutex());
      if (!synth->CreateVoices(voices)) return result;
    }
    MpPlayer player(synth.get());
    result.loaded = player.LoadSong(path.c_str());
    if (result.loaded && player.PlaySong(0)) {
      // The player thread installs its tick function; time stands still
      // until the first buffer is rendered, so the wait changes nothing.
      auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!out.TickInstalled() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      while (player.Playing() && result.buffers < maxBuffers) {
        out.RenderBuffers(1);
        ++result.buffers;
      }
      result.ended = !player.Playing();
      out.RenderBuffers(tail);
      // The end is marked before stopping, because the number of buffers rendered below depends on
      // thread timing and would make renders of one song differ.
      keep = memory->bytes.size();
      // Stopping waits for a tick: keep the output going meanwhile, as the
      // mixing thread would.
      std::atomic<bool> stopped{false};
      std::thread stopper([&] {
        player.StopPlayer();
        stopped = true;
      });
      while (!stopped) {
        out.RenderBuffers(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      stopper.join();
    }
    std::lock_guard mix(out.MixMutex());
    synth.reset();
  }
  result.bytes.assign(memory->bytes.begin() + static_cast<long>(priming),
                      memory->bytes.begin() + static_cast<long>(keep));
  out.Close();
  return result;
}

}  // namespace ruk::test::midi
