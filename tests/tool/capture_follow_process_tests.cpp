// A running capture whose device's rate is set by another client of the
// simulated server (a thread of the same process, as the server runs in each
// process): the stream so far, whole frames of the device's signal, then the
// failure line and exit status 1.
#include "capture_running.h"
#include "frame_counter.h"
#include "tool_process.h"

#include <gtest/gtest.h>

namespace {

TEST(CaptureFollowProcess, ARateSetWhileCapturingEndsTheCapture) {
  const struct {
    const char *what;
    const char *device;  // as the capture names it
    std::string system;
    bool counter;  // the device's input is the frame-counter signal
  } cases[] = {
      {"a file device", "mic",
       R"({"clock": "simulated", "devices": [{"id": 20, "uid": "mic", "nominalRate": 48000, "rates": [48000, 96000],
           "input": [8], "signal": {"frameCounter": true}}]})",
       true},
      // The hosted driver performs the new rate later, on the server's control thread.
      {"the loopback device", "Ringfold Audio 8ch",
       std::string(R"({"clock": "simulated", "plugInFolder": ")") + KQ_PLUGIN_FOLDER +
           R"(", "devices": [{"id": 105, "plugIn": "com.kovrane.ringfold.8ch"}]})",
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const auto system = writeSystemFile(dir, "system.json", c.system);
    RunningCapture capture(KQ_RATE_SET_CAPTURE_PATH, {"96000", c.device, "2", "512"}, system, 1 << 20);
    EXPECT_EQ(capture.wait(), 1);
    EXPECT_EQ(capture.err, captureHeader(48000, 2, 8, 512) + R"({"error":"device rate changed"})" + "\n");
    EXPECT_EQ(capture.out.size() % 4, 0u) << "whole frames";
    if (c.counter) {
      const CounterCheck check = checkFrameCounter(capture.out, 2, 512);
      EXPECT_EQ(check.problem, "");
    }
  }
}

}  // namespace
