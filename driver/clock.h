// The device clock: the arithmetic of the zero time stamp, and the snapshot of
// anchor, seed and clock factor that the IO thread reads it from without a lock.
//
// The clock divides the host tick clock into periods of 65,536 frames, counted
// from an anchor (the host time of sample time 0). A zero time stamp is the
// latest period boundary at or before now: sample time 65536 * k and host time
// anchor + trunc(k * P), where P is the period in ticks and
// k = trunc(double(now - anchor) / P).
#ifndef RINGFOLD_DRIVER_CLOCK_H
#define RINGFOLD_DRIVER_CLOCK_H

#include <MacTypes.h>

#include <atomic>
#include <cstdint>

// Frames per zero time stamp period: one pass of the loopback ring.
constexpr UInt32 kZeroTimeStampPeriod = 65536;

// Host clock ticks per frame at `rate` Hz for a timebase whose ticks times
// numer / denom are nanoseconds: denom * 1e9 / numer / rate, evaluated in that
// order. 0.0 when a timebase term is zero, which the clock treats as "no clock".
constexpr Float64 TicksPerFrame(UInt32 numer, UInt32 denom, Float64 rate) {
  if (numer == 0 || denom == 0) {
    return 0.0;
  }
  return static_cast<Float64>(denom) * 1e9 / static_cast<Float64>(numer) / rate;
}

// Truncates a time or tick count to an unsigned 64-bit integer. NaN and values
// at or below 0 give 0; values of 2^64 and beyond give the largest count, where
// a plain conversion would be undefined.
constexpr UInt64 ToCount(Float64 value) {
  if (!(value > 0.0)) {
    return 0;
  }
  if (value >= 0x1p64) {
    return ~UInt64{0};
  }
  return static_cast<UInt64>(value);
}

// One timeline of the clock: everything a zero time stamp depends on apart
// from the current tick count.
struct ClockSnapshot {
  UInt64 anchorHostTime;      // host time of sample time 0
  UInt64 seed;                // changes with each new timeline
  Float64 hostTicksPerFrame;  // the clock factor
};

struct ZeroTimeStamp {
  Float64 sampleTime;
  UInt64 hostTime;
  UInt64 seed;
};

// Ticks per period; 0.0 where the factor gives no usable clock (factor 0:
// never initialised, or no usable timebase).
constexpr Float64 PeriodTicks(const ClockSnapshot &clock) {
  const Float64 period = clock.hostTicksPerFrame * static_cast<Float64>(kZeroTimeStampPeriod);
  return period > 0.0 && period <= 0x1.fffffffffffffp1023 ? period : 0.0;
}

// The zero time stamp for the host tick count `now`: a pure function of the
// snapshot and `now`, so its results can be checked for exact tick values.
constexpr ZeroTimeStamp ZeroTimeStampAt(const ClockSnapshot &clock, UInt64 now) {
  ZeroTimeStamp stamp{0.0, clock.anchorHostTime, clock.seed};
  const Float64 period = PeriodTicks(clock);
  if (period == 0.0) {
    // Nothing to count: the timeline stays at its anchor.
    return stamp;
  }
  // Unsigned difference: a clock read before the anchor counts from far ahead,
  // like the host clock's own wrap.
  const Float64 elapsed = static_cast<Float64>(now - clock.anchorHostTime);
  const Float64 periods = static_cast<Float64>(ToCount(elapsed / period));
  stamp.sampleTime = static_cast<Float64>(kZeroTimeStampPeriod) * periods;
  // Unsigned addition wraps like the host clock itself.
  stamp.hostTime = clock.anchorHostTime + ToCount(periods * period);
  return stamp;
}

// ---- The published snapshot ----------------------------------------------------
//
// The control threads (start from idle, rate changes) publish a new snapshot;
// the IO thread reads the latest one without a lock and without ever waiting
// for a writer. Two slots: a publication fills the slot that readers of the
// current one are not using, then advances the publication count, which picks
// the slot. A reader takes the count, copies that slot and checks that the
// count has not moved; if it has, the slot may have been refilled meanwhile
// and it copies again. Publications are rare (a start from idle, a rate
// change), so a reader retries at most once in practice.
//
// Every field is an atomic: the slot stores are releases, so a reader whose
// copy saw any value of a later publication also sees the count that preceded
// that publication, and retries. The atomics are lock-free on every target, or
// the IO thread could end up behind a hidden lock.
static_assert(std::atomic<UInt64>::is_always_lock_free && std::atomic<Float64>::is_always_lock_free);

struct PublishedClockSlot {
  std::atomic<UInt64> anchorHostTime;
  std::atomic<UInt64> seed;
  std::atomic<Float64> hostTicksPerFrame;
};

// The latest zero time stamp and the elapsed ticks [from, until) over which it
// stays the answer. A time stamp changes once a period (a third of a second at
// the fastest rate), so nearly every call compares two numbers instead of
// converting, dividing and multiplying. Any caller may refill it: one at a
// time claims it by making `sequence` odd, and a caller that finds it claimed
// or changing computes its answer instead of waiting.
struct ZeroTimeStampMemo {
  std::atomic<UInt64> sequence;
  std::atomic<UInt64> publication;  // the clock publication it was computed from
  std::atomic<UInt64> from;
  std::atomic<UInt64> until;
  std::atomic<Float64> sampleTime;
  std::atomic<UInt64> hostTime;
};

struct PublishedClock {
  std::atomic<UInt64> publications;  // slot (publications & 1) holds the latest
  PublishedClockSlot slots[2];
  ZeroTimeStampMemo memo;
};

// Writers: one at a time (the driver holds its state lock). Never blocks.
inline void PublishClock(PublishedClock &published, const ClockSnapshot &snapshot) {
  const UInt64 next = published.publications.load(std::memory_order_relaxed) + 1;
  PublishedClockSlot &slot = published.slots[next & 1];
  slot.anchorHostTime.store(snapshot.anchorHostTime, std::memory_order_release);
  slot.seed.store(snapshot.seed, std::memory_order_release);
  slot.hostTicksPerFrame.store(snapshot.hostTicksPerFrame, std::memory_order_release);
  published.publications.store(next, std::memory_order_release);
}

// The latest snapshot, and through `publication` the count that names it.
// Any thread, the real-time IO thread included: takes no lock, allocates
// nothing, never waits for a writer.
inline ClockSnapshot ReadClock(const PublishedClock &published, UInt64 *publication = nullptr) {
  for (;;) {
    const UInt64 seen = published.publications.load(std::memory_order_acquire);
    const PublishedClockSlot &slot = published.slots[seen & 1];
    const ClockSnapshot snapshot{slot.anchorHostTime.load(std::memory_order_acquire),
                                 slot.seed.load(std::memory_order_acquire),
                                 slot.hostTicksPerFrame.load(std::memory_order_acquire)};
    if (published.publications.load(std::memory_order_relaxed) == seen) {
      if (publication != nullptr) {
        *publication = seen;
      }
      return snapshot;
    }
  }
}

// Stores `stamp`, computed from publication `publication` for `elapsed` ticks
// after the anchor, with the widest range of elapsed ticks it is sure to hold
// for; gives up if another caller is storing or no range can be vouched for.
inline void RememberZeroTimeStamp(ZeroTimeStampMemo &memo, UInt64 publication, const ClockSnapshot &clock,
                                  UInt64 elapsed, const ZeroTimeStamp &stamp) {
  UInt64 until = ~UInt64{0};  // without a period the answer never changes
  const Float64 period = PeriodTicks(clock);
  if (period != 0.0) {
    // The next period's first tick, give or take rounding. The answer is a
    // non-decreasing function of the elapsed ticks, so if it still holds one
    // tick before that point it holds everywhere from `elapsed` up to it.
    const Float64 periods = stamp.sampleTime / static_cast<Float64>(kZeroTimeStampPeriod);
    until = ToCount((periods + 1.0) * period);
    if (until <= elapsed || ZeroTimeStampAt(clock, clock.anchorHostTime + (until - 1)).sampleTime != stamp.sampleTime) {
      return;
    }
  }
  UInt64 sequence = memo.sequence.load(std::memory_order_relaxed);
  if ((sequence & 1) != 0 ||
      !memo.sequence.compare_exchange_strong(sequence, sequence + 1, std::memory_order_relaxed)) {
    return;
  }
  memo.publication.store(publication, std::memory_order_release);
  memo.from.store(elapsed, std::memory_order_release);
  memo.until.store(until, std::memory_order_release);
  memo.sampleTime.store(stamp.sampleTime, std::memory_order_release);
  memo.hostTime.store(stamp.hostTime, std::memory_order_release);
  memo.sequence.store(sequence + 2, std::memory_order_release);
}

// A zero time stamp the memo did not hold: computed, and remembered for the
// calls that follow. Kept out of line so that the common path stays short.
[[gnu::noinline]] inline ZeroTimeStamp ComputeZeroTimeStamp(ZeroTimeStampMemo &memo, UInt64 publication,
                                                            const ClockSnapshot &clock, UInt64 elapsed) {
  const ZeroTimeStamp stamp = ZeroTimeStampAt(clock, clock.anchorHostTime + elapsed);
  RememberZeroTimeStamp(memo, publication, clock, elapsed, stamp);
  return stamp;
}

// The zero time stamp now, by the latest published snapshot: what
// ZeroTimeStampAt(ReadClock(published), hostClock()) gives, served from the
// memo whenever it covers the current tick count. The snapshot is read before
// the clock: an anchor is read from the host clock before it is published, so
// the tick count read afterwards never lies before it.
//
// Any thread, the real-time IO thread included: takes no lock, allocates
// nothing, never waits for another thread.
template <typename HostClock>
inline ZeroTimeStamp ReadZeroTimeStamp(PublishedClock &published, HostClock hostClock) {
  UInt64 publication = 0;
  const ClockSnapshot clock = ReadClock(published, &publication);
  ZeroTimeStampMemo &memo = published.memo;
  const UInt64 sequence = memo.sequence.load(std::memory_order_acquire);
  const UInt64 memoPublication = memo.publication.load(std::memory_order_acquire);
  const UInt64 from = memo.from.load(std::memory_order_acquire);
  const UInt64 until = memo.until.load(std::memory_order_acquire);
  const Float64 sampleTime = memo.sampleTime.load(std::memory_order_acquire);
  const UInt64 hostTime = memo.hostTime.load(std::memory_order_acquire);
  const bool current = (sequence & 1) == 0 && memo.sequence.load(std::memory_order_relaxed) == sequence &&
                       memoPublication == publication;

  const UInt64 elapsed = hostClock() - clock.anchorHostTime;
  if (current && elapsed - from < until - from) {
    return ZeroTimeStamp{sampleTime, hostTime, clock.seed};
  }
  return ComputeZeroTimeStamp(memo, publication, clock, elapsed);
}

#endif
