// The device clock's arithmetic and its published snapshot, tested directly
// from driver/clock.h: exact tick values in, exact time stamps out; the memo
// that spares most calls the arithmetic; and readers racing publications.
#include "clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace {

constexpr UInt64 kAnchor = 50'000'000'000;

void ExpectSame(const ZeroTimeStamp &actual, const ZeroTimeStamp &expected) {
  EXPECT_EQ(actual.sampleTime, expected.sampleTime);
  EXPECT_EQ(actual.hostTime, expected.hostTime);
  EXPECT_EQ(actual.seed, expected.seed);
}

TEST(DriverClock, TicksPerFrameFollowsTheTimebase) {
  EXPECT_EQ(TicksPerFrame(1, 1, 48000.0), 1e9 / 48000.0);
  EXPECT_EQ(TicksPerFrame(125, 3, 48000.0), 500.0);
  EXPECT_EQ(TicksPerFrame(125, 3, 192000.0), 125.0);
  EXPECT_EQ(TicksPerFrame(0, 3, 48000.0), 0.0);
  EXPECT_EQ(TicksPerFrame(125, 0, 48000.0), 0.0);
}

// Known answers, worked out independently of this code, around the period
// boundaries of three clocks: timebase 1/1 at 48000 Hz (P = 1,365,333,333.33
// ticks), 125/3 at 48000 Hz (P = 32,768,000 exactly) and 125/3 at 44100 Hz
// (P = 35,665,850.34).
TEST(DriverClock, ZeroTimeStampAtExactTickCounts) {
  const struct {
    UInt32 numer, denom;
    Float64 rate;
    UInt64 elapsed;
    Float64 sample;
    UInt64 hostOffset;
  } cases[] = {
      {1, 1, 48000.0, 0, 0.0, 0},
      {1, 1, 48000.0, 1'365'333'333, 0.0, 0},
      {1, 1, 48000.0, 1'365'333'334, 65536.0, 1'365'333'333},
      {1, 1, 48000.0, 2'730'666'666, 65536.0, 1'365'333'333},
      {1, 1, 48000.0, 2'730'666'667, 131072.0, 2'730'666'666},
      {1, 1, 48000.0, 4'095'999'999, 131072.0, 2'730'666'666},
      {1, 1, 48000.0, 4'096'000'000, 196608.0, 4'096'000'000},
      {1, 1, 48000.0, 32'767'999'999'999, 1'572'798'464.0, 32'766'634'666'666},
      {1, 1, 48000.0, 32'768'000'000'000, 1'572'864'000.0, 32'768'000'000'000},
      {1, 1, 48000.0, 1'000'000'000'000'000, 47'999'942'656.0, 999'998'805'333'333},
      {125, 3, 48000.0, 1, 0.0, 0},
      {125, 3, 48000.0, 32'767'999, 0.0, 0},
      {125, 3, 48000.0, 32'768'000, 65536.0, 32'768'000},
      {125, 3, 48000.0, 65'535'999, 65536.0, 32'768'000},
      {125, 3, 48000.0, 65'536'000, 131072.0, 65'536'000},
      {125, 3, 48000.0, 32'767'999'999'999, 65'535'934'464.0, 32'767'967'232'000},
      {125, 3, 48000.0, 32'768'000'000'000, 65'536'000'000.0, 32'768'000'000'000},
      {125, 3, 44100.0, 35'665'850, 0.0, 0},
      {125, 3, 44100.0, 35'665'851, 65536.0, 35'665'850},
      {125, 3, 44100.0, 71'331'700, 65536.0, 35'665'850},
      {125, 3, 44100.0, 71'331'701, 131072.0, 71'331'700},
      // The host time of a boundary is truncated: here one tick short of the
      // elapsed count that first reaches it.
      {125, 3, 44100.0, 32'768'000'000'000, 60'211'200'000.0, 32'767'999'999'999},
      // A clock read before the anchor counts from 2^64 ticks ahead.
      {125, 3, 48000.0, ~UInt64{0}, 36'893'488'147'398'656.0, 18'446'744'073'699'328'000u},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(testing::Message() << row.numer << "/" << row.denom << " at " << row.rate << " Hz, " << row.elapsed
                                    << " ticks");
    const ClockSnapshot clock = ClockSnapshot{kAnchor, 7, TicksPerFrame(row.numer, row.denom, row.rate)};
    ExpectSame(ZeroTimeStampAt(clock, kAnchor + row.elapsed), {row.sample, kAnchor + row.hostOffset, 7});
  }
}

TEST(DriverClock, WithoutAClockFactorTheTimelineStaysAtItsAnchor) {
  for (Float64 factor :
       {0.0, -1.0, std::numeric_limits<Float64>::infinity(), std::numeric_limits<Float64>::quiet_NaN()}) {
    SCOPED_TRACE(factor);
    const ClockSnapshot clock{kAnchor, 3, factor};
    for (UInt64 now : {UInt64{0}, kAnchor, kAnchor + 1, kAnchor + 5'000'000'000'000, ~UInt64{0}}) {
      ExpectSame(ZeroTimeStampAt(clock, now), {0.0, kAnchor, 3});
    }
  }
}

// ---- The published snapshot and its memo --------------------------------------------

PublishedClock *NewPublishedClock() {
  auto *published = new PublishedClock{};
  PublishClock(*published, ClockSnapshot{0, 1, 0.0});
  return published;
}

// Whatever ticks the clock shows, in whatever order, and whatever is published
// in between, a reading equals the arithmetic on the latest snapshot.
TEST(DriverClock, ReadingsFollowTheLatestPublicationAcrossBoundaries) {
  PublishedClock *published = NewPublishedClock();
  UInt64 now = 0;
  const auto clockNow = [&] { return now; };
  ClockSnapshot latest{};
  const auto publish = [&](UInt64 anchor, UInt64 seed, Float64 factor) {
    latest = ClockSnapshot{anchor, seed, factor};
    PublishClock(*published, latest);
  };
  const auto readAt = [&](UInt64 ticks) {
    SCOPED_TRACE(ticks);
    now = ticks;
    ExpectSame(ReadZeroTimeStamp(*published, clockNow), ZeroTimeStampAt(latest, ticks));
  };

  publish(kAnchor, 2, TicksPerFrame(125, 3, 48000.0));  // P = 32,768,000
  for (UInt64 k = 0; k < 4; ++k) {
    for (UInt64 offset : {UInt64{0}, UInt64{1}, UInt64{16'000'000}, UInt64{32'767'999}}) {
      readAt(kAnchor + k * 32'768'000 + offset);
      // The memo holds this period, from the first tick read in it (its
      // boundary) up to the next boundary, and answers the readings after it.
      EXPECT_EQ(published->memo.publication.load(), published->publications.load());
      EXPECT_EQ(published->memo.from.load(), k * 32'768'000);
      EXPECT_EQ(published->memo.until.load(), (k + 1) * 32'768'000);
      readAt(kAnchor + k * 32'768'000 + offset);
    }
  }
  // Backwards, then far ahead, then before the anchor.
  readAt(kAnchor + 40'000'000);
  readAt(kAnchor + 10);
  readAt(kAnchor + 5'000'000'000'000);
  readAt(kAnchor - 1);
  readAt(kAnchor + 32'768'000);
  // A rate change: same anchor and seed, new period at once.
  publish(kAnchor, 2, TicksPerFrame(125, 3, 96000.0));  // P = 16,384,000
  readAt(kAnchor + 32'768'000);
  readAt(kAnchor + 40'000'000);
  // A new timeline.
  publish(kAnchor + 100'000'000, 3, TicksPerFrame(125, 3, 96000.0));
  readAt(kAnchor + 100'000'000);
  readAt(kAnchor + 116'383'999);
  readAt(kAnchor + 116'384'000);
  // No clock factor, then one with periods shorter than a tick.
  publish(kAnchor, 4, 0.0);
  readAt(kAnchor + 116'384'000);
  readAt(kAnchor + 1);
  publish(kAnchor, 5, 1e-6);
  for (UInt64 tick = 0; tick < 5; ++tick) {
    readAt(kAnchor + tick);
  }
  delete published;
}

// Readers race a writer that publishes snapshots whose fields are tied to
// each other (anchor and factor follow the seed). A reader that ever saw
// fields of two publications would find the tie broken. Run under the tsan
// preset, this also shows the accesses to be free of data races.
TEST(DriverClock, ReadersNeverSeeATornSnapshot) {
  PublishedClock *published = NewPublishedClock();
  constexpr UInt64 kStep = 1'000'000'007;
  const auto snapshotFor = [](UInt64 seed) {
    return ClockSnapshot{seed * kStep, seed, 400.0 + static_cast<Float64>(seed % 5) * 25.0};
  };
  PublishClock(*published, snapshotFor(1));
  constexpr long kReadings = 200'000;  // per reader, all while the writer publishes
  std::atomic<int> readersDone{0};
  std::atomic<long> torn{0};
  std::atomic<UInt64> publications{0};
  std::thread writer([&] {
    UInt64 seed = 2;
    for (; readersDone < 2; ++seed) {
      PublishClock(*published, snapshotFor(seed));
    }
    publications = seed - 2;
  });
  std::vector<std::thread> readers;
  for (int reader = 0; reader < 2; ++reader) {
    readers.emplace_back([&, reader] {
      // A fixed "now" beyond every anchor: each answer is then determined by
      // the snapshot it came from, which its seed names.
      const UInt64 now = (UInt64{1} << 62) + static_cast<UInt64>(reader) * 12'345;
      for (long n = 0; n < kReadings; ++n) {
        const ClockSnapshot clock = ReadClock(*published);
        const ClockSnapshot expected = snapshotFor(clock.seed);
        if (clock.anchorHostTime != expected.anchorHostTime || clock.hostTicksPerFrame != expected.hostTicksPerFrame) {
          torn++;
        }
        const ZeroTimeStamp stamp = ReadZeroTimeStamp(*published, [now] { return now; });
        const ZeroTimeStamp right = ZeroTimeStampAt(snapshotFor(stamp.seed), now);
        if (stamp.sampleTime != right.sampleTime || stamp.hostTime != right.hostTime) {
          torn++;
        }
      }
      readersDone++;
    });
  }
  writer.join();
  for (std::thread &reader : readers) {
    reader.join();
  }
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(publications.load(), 1000u);
  delete published;
}

}  // namespace
