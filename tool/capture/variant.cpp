// The instruction-set variant of the capture loops, chosen once at set-up from
// what the system reports about the processor. sysctlbyname needs nothing from
// the compiler's runtime, which a processor-feature builtin would on macOS.
#include "capture/capture.h"

#include <sys/sysctl.h>

namespace {

// A name the system doesn't know, or one it answers with 0, is a feature the
// processor lacks.
bool systemOffers(const char *name) {
  int value = 0;
  size_t size = sizeof value;
  return sysctlbyname(name, &value, &size, nullptr, 0) == 0 && size == sizeof value && value != 0;
}

}  // namespace

CaptureVariant captureVariantFor(bool (*offers)(const char *name)) {
#if defined(__x86_64__)
  // The AVX-512 loops use the foundation, byte-and-word, vector-length and
  // doubleword-and-quadword instructions.
  if (offers("hw.optional.avx512f") && offers("hw.optional.avx512bw") && offers("hw.optional.avx512vl") &&
      offers("hw.optional.avx512dq"))
    return CaptureVariant::avx512;
  if (offers("hw.optional.avx2_0")) return CaptureVariant::avx2;
#endif
  (void)offers;
  return CaptureVariant::baseline;
}

CaptureVariant captureVariantOfMachine() {
  return captureVariantFor(systemOffers);
}

const char *captureVariantName(CaptureVariant variant) {
  switch (variant) {
    case CaptureVariant::baseline:
      return "baseline";
    case CaptureVariant::avx2:
      return "avx2";
    case CaptureVariant::avx512:
      return "avx512";
  }
  return "baseline";
}
