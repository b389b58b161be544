// The resampler of ClockLink.h over libsoxr (its high-quality recipe, one
// thread): at a ratio a few parts per million from 1 it keeps a sine more
// than 100 dB clean at a fraction of a microsecond a frame of 8 channels
// (bench/resampler_bench.cpp).
#include "devices/ClockLink.h"

#include <soxr.h>

#include <algorithm>
#include <cstring>

namespace simaudio {

struct Resampler::Engine {
  soxr_t soxr = nullptr;
  ~Engine() {
    if (soxr) soxr_delete(soxr);
  }
};

Resampler::Resampler() = default;
Resampler::~Resampler() = default;
Resampler::Resampler(Resampler &&) noexcept = default;
Resampler &Resampler::operator=(Resampler &&) noexcept = default;

bool Resampler::setUp(Float64 ratio, UInt32 channels, UInt32 maxIn, UInt32 maxOut) {
  engine_.reset();
  channels_ = channels;
  short_ = 0;
  // A push yields up to its frames × ratio plus one held-back block.
  const size_t burst = static_cast<size_t>(std::ceil(maxIn * std::max(ratio, 1.0))) + 8192;
  scratch_.assign(burst * channels, 0.0f);
  queue_.assign((kResampleLead + burst + 2 * static_cast<size_t>(maxOut)) * channels, 0.0f);
  head_ = 0;
  queued_ = kResampleLead;  // silence: the lead
  if (channels == 0 || !(ratio > 0)) return false;
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_HI_PREC_CLOCK);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_t soxr = soxr_create(1.0, ratio, channels, &error, &io, &quality, &runtime);
  if (error || !soxr) return false;
  engine_ = std::make_unique<Engine>();
  engine_->soxr = soxr;
  return true;
}

void Resampler::push(const Float32 *frames, UInt32 count) {
  if (!engine_ || channels_ == 0) return;
  const size_t room = scratch_.size() / channels_;
  size_t done = 0;
  for (int guard = 0; guard < 64; ++guard) {
    size_t used = 0, made = 0;
    soxr_process(engine_->soxr, frames + done * channels_, count - done, &used, scratch_.data(), room, &made);
    done += used;
    if (made > 0) {
      if (head_ + queued_ + made > queue_.size() / channels_) {  // move what is queued to the front
        std::memmove(queue_.data(), queue_.data() + head_ * channels_, queued_ * channels_ * sizeof(Float32));
        head_ = 0;
      }
      const size_t fits = std::min(made, queue_.size() / channels_ - head_ - queued_);
      std::memcpy(queue_.data() + (head_ + queued_) * channels_, scratch_.data(), fits * channels_ * sizeof(Float32));
      queued_ += fits;
    }
    if (done >= count && made < room) break;
  }
}

void Resampler::pull(Float32 *frames, UInt32 count) {
  const size_t take = std::min<size_t>(count, queued_);
  if (take > 0) std::memcpy(frames, queue_.data() + head_ * channels_, take * channels_ * sizeof(Float32));
  if (take < count) std::memset(frames + take * channels_, 0, (count - take) * channels_ * sizeof(Float32));
  short_ += count - take;
  head_ += take;
  queued_ -= take;
  if (queued_ == 0) head_ = 0;
}

}  // namespace simaudio
