// How frames pass between two timelines whose clocks may differ: an
// aggregate's and one of its members', or a player's (the timeline of the
// aggregate it plays to) and the device that carries it. See
// docs/system-file.md, "Clocks".
//
// The ratio of two clocks is exact and fixed: each device's clock runs its
// stated parts per million off the host clock. On one clock (ratio 1) frames
// pass unchanged. Otherwise the receiving side either resamples (drift
// compensation) or slips: it takes the frames as they come, a chunk at a time,
// and when its own clock has moved a whole chunk away from them it drops or
// repeats one chunk.
//
// Nothing here locks; the cycle operations allocate nothing (setUp does).
#ifndef RINGFOLD_SIMAUDIO_CLOCKLINK_H
#define RINGFOLD_SIMAUDIO_CLOCKLINK_H

#include <CoreAudio/AudioHardwareBase.h>

#include <cmath>
#include <memory>
#include <vector>

namespace simaudio {

// Frames of a clock `toPPM` off the host clock per frame of one `fromPPM` off it.
inline Float64 clockRatio(Float64 toPPM, Float64 fromPPM) {
  return toPPM == fromPPM ? 1.0 : (1.0 + toPPM * 1e-6) / (1.0 + fromPPM * 1e-6);
}

// Whole frames of the other timeline for `frames` frames of this one from a
// common origin: frames × ratio, rounded down (exact on one clock).
inline SInt64 framesAt(SInt64 frames, Float64 ratio) {
  return ratio == 1.0 ? frames : static_cast<SInt64>(std::floor(static_cast<Float64>(frames) * ratio));
}

// A resampler of interleaved 32-bit float frames at a fixed ratio (frames out
// per frame in), with a queue of its output: what goes in comes out
// kResampleLead frames of the output's timeline later, whatever the pushes'
// and pulls' sizes, as long as the pulls follow the ratio.
class Resampler {
 public:
  // The delay, in output frames. The resampler hands its output over in
  // blocks of up to about 900 frames; the queue starts with this much silence
  // so that it never runs dry between blocks.
  static constexpr UInt32 kResampleLead = 1536;

  Resampler();
  ~Resampler();
  Resampler(const Resampler &) = delete;
  Resampler &operator=(const Resampler &) = delete;
  Resampler(Resampler &&) noexcept;
  Resampler &operator=(Resampler &&) noexcept;

  // Makes everything a run needs: `maxIn` frames a push, `maxOut` a pull.
  // False when the resampler could not be made (then push and pull do nothing
  // but hand out silence).
  bool setUp(Float64 ratio, UInt32 channels, UInt32 maxIn, UInt32 maxOut);
  void push(const Float32 *frames, UInt32 count);
  // Silence for frames the queue lacks; those are counted in `shortFrames`.
  void pull(Float32 *frames, UInt32 count);
  UInt64 shortFrames() const { return short_; }

 private:
  struct Engine;
  std::unique_ptr<Engine> engine_;
  UInt32 channels_ = 0;
  std::vector<Float32> queue_;  // interleaved; [head_, head_ + queued_) frames, contiguous
  size_t head_ = 0, queued_ = 0;
  std::vector<Float32> scratch_;  // one push's output
  UInt64 short_ = 0;
};

// The slip rule. `deviation`: where the receiving clock is less where the
// frames taken are, in frames; `chunk`: the frames taken a cycle. +1: the
// clock is a chunk ahead (skip a chunk of the frames: one dropped or one
// repeated, as the side says), -1: a chunk behind, 0: keep going.
inline int slipFor(SInt64 deviation, UInt32 chunk) {
  if (chunk == 0) return 0;
  if (deviation >= static_cast<SInt64>(chunk)) return 1;
  if (deviation <= -static_cast<SInt64>(chunk)) return -1;
  return 0;
}

}  // namespace simaudio

#endif
