#pragma once
// A test tone on the default PulseAudio sink, and how loud a chunk of
// captured sound is.

#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace tessaly::test {

// Plays a 440 Hz tone at half scale (48 kHz stereo) for up to three
// seconds, until stop() or the end of the object.
class TonePlayer {
 public:
  TonePlayer() : thread_([this] { play(); }) {}
  ~TonePlayer() { stop(); }
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void play() {
    pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    int err = 0;
    pa_simple* out =
        pa_simple_new(nullptr, "tessaly-test", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr, nullptr, &err);
    if (!out) return;
    std::vector<int16_t> block(960 * 2);
    for (size_t n = 0, t = 0; n < 150 && !done_.load(); ++n) {
      for (size_t i = 0; i < 960; ++i, ++t)
        block[2 * i] = block[2 * i + 1] =
            static_cast<int16_t>(16384 * std::sin(2 * M_PI * 440 * static_cast<double>(t) / 48000));
      pa_simple_write(out, block.data(), block.size() * 2, &err);
    }
    pa_simple_free(out);
  }

  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The largest absolute sample of little-endian 16-bit PCM.
inline int chunkPeak(const std::vector<uint8_t>& chunk) {
  int peak = 0;
  for (size_t i = 0; i + 1 < chunk.size(); i += 2)
    peak = std::max(peak, std::abs(static_cast<int16_t>(chunk[i] | (chunk[i + 1] << 8))));
  return peak;
}

}  // namespace tessaly::test
