// The simulated server's "frameCounter" signal and a check of a capture stream
// made of it: every 16-bit sample names its frame (mod 4096) and its channel
// (mod 8), so a stream shows every lost byte or sample and every gap.
#ifndef KQ_AUDIO_TESTS_FRAME_COUNTER_H
#define KQ_AUDIO_TESTS_FRAME_COUNTER_H

#include <cstddef>
#include <cstdint>
#include <string>

// The signal's value for channel `channel` of frame `frame`, as the system
// file documents it: ((frame mod 4096) × 8 + channel mod 8 + 0.5) / 32767.
inline float frameCounterSample(std::uint64_t frame, unsigned channel) {
  return (static_cast<float>((frame % 4096) * 8 + channel % 8) + 0.5f) / 32767.0f;
}

struct CounterCheck {
  std::string problem;  // empty when the stream is sound
  std::size_t frames = 0;
  std::size_t gaps = 0;    // places where whole cycles are missing
  std::uint64_t last = 0;  // frame number (mod 4096) of the last frame
};

// A stream of `channels` stream channels (device channel k as stream channel k)
// whose cycles all have `cycleFrames` frames (a divisor of 4096), starting at
// a cycle's start: whole frames only; inside a cycle, frames one after the
// other; from one cycle to the next, the next cycle or a later one.
inline CounterCheck checkFrameCounter(const std::string &stream, std::size_t channels, std::size_t cycleFrames) {
  CounterCheck check;
  const std::size_t frameBytes = channels * 2;
  if (stream.size() % frameBytes != 0) {
    check.problem = std::to_string(stream.size()) + " bytes: not whole frames of " + std::to_string(frameBytes);
    return check;
  }
  check.frames = stream.size() / frameBytes;
  std::uint64_t previous = 0;
  for (std::size_t f = 0; f < check.frames; ++f) {
    std::uint64_t frame = 0;
    for (std::size_t k = 0; k < channels; ++k) {
      const std::size_t at = (f * channels + k) * 2;
      const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(
          static_cast<unsigned char>(stream[at]) | static_cast<unsigned char>(stream[at + 1]) << 8));
      const auto where = [&] { return "frame " + std::to_string(f) + ", channel " + std::to_string(k); };
      if (value < 0 || static_cast<std::size_t>(value % 8) != k % 8) {
        check.problem = where() + ": sample " + std::to_string(value) + " is not this channel's";
        return check;
      }
      if (k == 0) frame = static_cast<std::uint64_t>(value / 8);
      if (static_cast<std::uint64_t>(value / 8) != frame) {
        check.problem = where() + ": from frame " + std::to_string(value / 8) + ", not " + std::to_string(frame);
        return check;
      }
    }
    if (f > 0) {
      const std::uint64_t step = (frame + 4096 - previous) % 4096;
      if (f % cycleFrames != 0 && step != 1) {
        check.problem =
            "frame " + std::to_string(f) + " follows its cycle's previous one by " + std::to_string(step) + " frames";
        return check;
      }
      if (f % cycleFrames == 0 && step % cycleFrames != 1 % cycleFrames) {
        check.problem = "frame " + std::to_string(f) + " starts a cycle " + std::to_string(step) +
                        " frames after the previous frame: not a cycle's start";
        return check;
      }
      if (step != 1) ++check.gaps;
    }
    previous = frame;
  }
  check.last = previous;
  return check;
}

#endif
