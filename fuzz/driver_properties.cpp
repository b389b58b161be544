// Fuzz target: the driver's property service, reached through its interface
// table as the audio server reaches it. Each input decodes into a sequence of
// HasProperty / IsPropertySettable / GetPropertyDataSize / GetPropertyData /
// SetPropertyData calls with fuzzed object, selector, scope, element, qualifier
// and data, mixed with client changes, starting and stopping IO, configuration
// changes and zero time stamps.
//
// Beyond the sanitizers it checks that a failing call writes nothing into the
// caller's buffers, that no reported size exceeds the buffer given, that the
// size query agrees with what the data query writes, that the five entries agree
// on which properties exist, and that the nominal rate and the running state
// follow the calls that change them.
#include "driver_harness.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <mach/mach_time.h>
#include <standin/host_clock.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace fuzzdriver;

namespace {

// Selectors that FuzzedCall picks eight times in ten. They cover plug-in, device and stream
// properties, so denied and listed paths both get named selectors rather than only random 32-bit
// values.
constexpr UInt32 kSelectors[] = {
    kAudioObjectPropertyBaseClass,
    kAudioObjectPropertyClass,
    kAudioObjectPropertyOwner,
    kAudioObjectPropertyName,
    kAudioObjectPropertyManufacturer,
    kAudioObjectPropertyElementName,
    kAudioObjectPropertyOwnedObjects,
    kAudioObjectPropertyControlList,
    kAudioPlugInPropertyDeviceList,
    kAudioPlugInPropertyTranslateUIDToDevice,
    kAudioPlugInPropertyResourceBundle,
    kAudioDevicePropertyDeviceUID,
    kAudioDevicePropertyModelUID,
    kAudioDevicePropertyTransportType,
    kAudioDevicePropertyRelatedDevices,
    kAudioDevicePropertyClockDomain,
    kAudioDevicePropertyDeviceIsAlive,
    kAudioDevicePropertyDeviceIsRunning,
    kAudioDevicePropertyDeviceCanBeDefaultDevice,
    kAudioDevicePropertyDeviceCanBeDefaultSystemDevice,
    kAudioDevicePropertyLatency,
    kAudioDevicePropertyStreams,
    kAudioDevicePropertySafetyOffset,
    kAudioDevicePropertyNominalSampleRate,
    kAudioDevicePropertyAvailableNominalSampleRates,
    kAudioDevicePropertyIsHidden,
    kAudioDevicePropertyZeroTimeStampPeriod,
    kAudioDevicePropertyIcon,
    kAudioDevicePropertyPreferredChannelsForStereo,
    kAudioDevicePropertyPreferredChannelLayout,
    kAudioStreamPropertyIsActive,
    kAudioStreamPropertyDirection,
    kAudioStreamPropertyTerminalType,
    kAudioStreamPropertyStartingChannel,
    kAudioStreamPropertyLatency,
    kAudioStreamPropertyVirtualFormat,
    kAudioStreamPropertyPhysicalFormat,
    kAudioStreamPropertyAvailableVirtualFormats,
    kAudioStreamPropertyAvailablePhysicalFormats,
    // Known to the platform, not answered by this driver.
    'slay',
    'fsiz',
    'dev#' + 1,
    'sdir' + 0x100,
};

// FuzzedCall picks one of these four scopes half the time and a raw 32-bit scope the other half.
constexpr UInt32 kScopes[] = {kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyScopeInput,
                              kAudioObjectPropertyScopeOutput, kAudioObjectPropertyScopePlayThrough};

// Every byte of a get buffer starts as this value, so any byte that differs after a call shows the
// driver wrote there.
constexpr unsigned char kCanary = 0xA5;
// GetData allocates bufferSize plus these 64 bytes, so a write past the given size lands in
// checked memory instead of past the allocation.
constexpr UInt32 kSlack = 64;  // canary bytes after every buffer
// Sentinel for size outputs. A listed property that leaves it unwritten fails PropertyRound's size
// <= 4096 check, and a refused call must leave it exactly as it was.
constexpr UInt32 kUnsetSize = 0xA5A5A5A5;

// What the harness expects of the driver's state.
struct Model {
  // The rate that 'nsrt' and the stream formats are expected to read. Only Configuration changes
  // it, when it performs a known rate on the device.
  Float64 rate = 48000.0;
  // Configuration compares a freshly computed factor with this one to decide whether the expected
  // seed moves. At 48000 Hz with a 1/1 timebase it is about 20833.33.
  Float64 factor = 1e9 / 48000.0;  // host ticks per frame: the reset's rate at its timebase, 1/1
  // Set by SetProperty when a differing rate is requested and the host accepts. Cleared when that
  // action is aborted or when performing it brings the rate to it.
  Float64 requested = 0.0;         // the rate of the driver's outstanding request, 0 when none
  // Indexed by stream ID minus kInputStream. SetProperty updates it only after a successful 'sact'
  // set, and CheckValue compares reads against it.
  UInt32 active[2] = {1, 1};       // what the input and output streams' 'sact' hold
  // Successful StartIO calls not yet matched by a StopIO. 'goin' must read 1 whenever this is
  // nonzero and 0 when it is zero.
  UInt32 running = 0;
};

// One fuzzed address. The qualifier pointer aims into Session's qualifierString_ or
// qualifierBytes_, so a Call stays valid only until the next FuzzedCall overwrites them.
struct Call {
  AudioObjectID object;
  AudioObjectPropertyAddress address;
  UInt32 qualifierSize;
  const void *qualifier;
};

// Strings a 'uidd' qualifier can carry: the server always passes a CFString.
// `made` says whether the caller owns the result.
CFStringRef QualifierString(FuzzedDataProvider &in, bool *made) {
  *made = false;
  // Cases 0 to 3 return literals or null with `made` left false. CFSTR literals are static and
  // must not go to CFRelease.
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return CFSTR("com.kovrane.ringfold.8ch");
    case 1:
      return CFSTR("RingfoldAudio8");
    case 2:
      return CFSTR("");
    case 3:
      // A CFStringRef-sized qualifier that holds null, which the driver must handle without
      // dereferencing.
      return nullptr;
    default: {
      // CFStringCreateWithBytes returns null for bytes that are not valid UTF-8, so even a made
      // string can be null. The caller checks for that before keeping it for release.
      const std::string text = in.ConsumeRandomLengthString(64);
      *made = true;
      return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8 *>(text.data()),
                                     static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
    }
  }
}

// Cases 6 and 7 both reach the default, so a table rate comes up two times in eight. The other
// cases give values that are not exactly in kRates: NaN, infinities, a negated rate, arbitrary
// doubles.
Float64 FuzzedRate(FuzzedDataProvider &in) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      return std::numeric_limits<Float64>::quiet_NaN();
    case 1:
      return std::numeric_limits<Float64>::infinity();
    case 2:
      return -std::numeric_limits<Float64>::infinity();
    case 3:
      // nextafter toward zero gives the largest double below the table rate, which compares
      // unequal to it, so a successful set with it fails the kRates check in SetProperty.
      return std::nextafter(in.PickValueInArray(kRates), 0.0);
    case 4:
      return in.ConsumeFloatingPoint<Float64>();
    case 5:
      return -in.PickValueInArray(kRates);
    default:
      return in.PickValueInArray(kRates);
  }
}

// Each shape field is either what SetProperty's acceptance check requires (linear PCM, float, 8
// channels, 32 bits) or random. The byte and frame counts are always random.
AudioStreamBasicDescription FuzzedFormat(FuzzedDataProvider &in) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = FuzzedRate(in);
  format.mFormatID = in.ConsumeBool() ? kAudioFormatLinearPCM : in.ConsumeIntegral<UInt32>();
  format.mFormatFlags =
      in.ConsumeBool() ? (kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked) : in.ConsumeIntegral<UInt32>();
  format.mBytesPerPacket = in.ConsumeIntegral<UInt32>();
  format.mFramesPerPacket = in.ConsumeIntegral<UInt32>();
  format.mBytesPerFrame = in.ConsumeIntegral<UInt32>();
  format.mChannelsPerFrame = in.ConsumeBool() ? 8 : in.ConsumeIntegral<UInt32>();
  format.mBitsPerChannel = in.ConsumeBool() ? 32 : in.ConsumeIntegral<UInt32>();
  format.mReserved = in.ConsumeIntegral<UInt32>();
  return format;
}

// Sizes around the reported one: exact, one short, one over, or arbitrary within 64, 4096 or 400.
// Cases 4 and 5 both land on the default range of 400.
UInt32 FuzzedBufferSize(FuzzedDataProvider &in, UInt32 reported) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return reported;
    case 1:
      // Guards the unsigned wrap: a reported size of 0 stays 0 instead of becoming 4294967295.
      return reported > 0 ? reported - 1 : 0;
    case 2:
      return reported + 1;
    case 3:
      return in.ConsumeIntegralInRange<UInt32>(0, 64);
    case 4:
      return in.ConsumeIntegralInRange<UInt32>(0, 4096);
    default:
      return in.ConsumeIntegralInRange<UInt32>(0, 400);
  }
}

// Host ticks per frame at `rate` by the host's timebase now; 0 for a timebase
// with a zero term, which has no clock.
Float64 FactorAt(Float64 rate) {
  // Zeroed first so that a timebase left unwritten is caught by the zero test below and yields 0.
  mach_timebase_info_data_t timebase = {0, 0};
  (void)mach_timebase_info(&timebase);
  if (timebase.numer == 0 || timebase.denom == 0) return 0.0;
  // Ticks per second are 1e9 * denom / numer, and dividing by the rate gives ticks per frame. For
  // example, a timebase of 1/1 at 48000 Hz gives 1e9 / 48000 ≈ 20833.33.
  return static_cast<Float64>(timebase.denom) * 1e9 / static_cast<Float64>(timebase.numer) / rate;
}

// Returns true for a count of 0, so a check over an empty tail passes.
bool AllCanary(const unsigned char *bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] != kCanary) return false;
  }
  return true;
}

// The lists whose content follows the scope while their size query does not.
bool FollowsScope(const Call &call) {
  // For these two device lists the written count may fall below the size query, so GetData checks
  // only an upper bound for them.
  return call.object == kDevice && (call.address.mSelector == kAudioObjectPropertyOwnedObjects ||
                                    call.address.mSelector == kAudioDevicePropertyStreams);
}

class Session {
 public:
  // The driver reference dereferences to its interface table. Every entry then takes driver_ back
  // as its first argument, as the audio server calls it.
  explicit Session(FuzzedDataProvider &in) : in_(in), driver_(Driver()), table_(*driver_) {}
  ~Session() {
    // Releases only the strings that QualifierString's default case created. Literals and null
    // results are never stored in made_.
    for (CFStringRef made : made_) CFRelease(made);
  }

  // At most 64 steps, stopping early once the input is spent. Choices 0 to 3 give property rounds
  // a weight of four in twelve and choices 4 to 5 give sets two; each other action gets one.
  void Run() {
    for (int step = 0; step < 64 && in_.remaining_bytes() > 0; ++step) {
      switch (in_.ConsumeIntegralInRange<int>(0, 11)) {
        case 0:
        case 1:
        case 2:
        case 3:
          PropertyRound();
          break;
        case 4:
        case 5:
          SetProperty();
          break;
        case 6:
          Clients();
          break;
        case 7:
          StartOrStop();
          break;
        case 8:
          Configuration();
          break;
        case 9:
          ZeroTimeStamp();
          break;
        case 10:
          HostAnswers();
          break;
        default:
          NullArguments();
          break;
      }
    }
  }

 private:
  Call FuzzedCall() {
    Call call{};
    // Eight times in ten the object is an ID from 0 to 5, where the driver's objects are expected;
    // otherwise it is any 32-bit ID.
    call.object = in_.ConsumeIntegralInRange<int>(0, 9) < 8 ? in_.ConsumeIntegralInRange<UInt32>(0, 5)
                                                            : in_.ConsumeIntegral<UInt32>();
    call.address.mSelector =
        in_.ConsumeIntegralInRange<int>(0, 9) < 8 ? in_.PickValueInArray(kSelectors) : in_.ConsumeIntegral<UInt32>();
    call.address.mScope = in_.ConsumeBool() ? in_.PickValueInArray(kScopes) : in_.ConsumeIntegral<UInt32>();
    call.address.mElement = in_.ConsumeBool() ? kAudioObjectPropertyElementMain : in_.ConsumeIntegral<UInt32>();
    // Case 0 passes no qualifier, case 1 a CFStringRef, and cases 2 and 3 raw bytes.
    switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        call.qualifierSize = 0;
        call.qualifier = nullptr;
        break;
      case 1: {
        // One CFString reference, the only qualifier the driver reads.
        bool made = false;
        // Kept in a member because call.qualifier points at it and must outlive this function.
        qualifierString_ = QualifierString(in_, &made);
        if (made && qualifierString_ != nullptr) made_.push_back(qualifierString_);
        call.qualifierSize = sizeof(CFStringRef);
        call.qualifier = &qualifierString_;
        break;
      }
      default: {
        // Other sizes: bytes the driver must not read as a string.
        qualifierBytes_ = in_.ConsumeBytes<unsigned char>(in_.ConsumeIntegralInRange<size_t>(0, 24));
        call.qualifierSize = static_cast<UInt32>(qualifierBytes_.size());
        // On a 64-bit build, 8 raw bytes become 9. Only case 1 ever passes a qualifier of
        // string-reference size.
        if (call.qualifierSize == sizeof(CFStringRef)) {
          qualifierBytes_.push_back(0);  // keep an odd size
          call.qualifierSize = static_cast<UInt32>(qualifierBytes_.size());
        }
        // An empty buffer is passed as a null pointer with size 0.
        call.qualifier = qualifierBytes_.empty() ? nullptr : qualifierBytes_.data();
        break;
      }
    }
    return call;
  }

  // Has, settable, size and data for one address, checked against each other.
  void PropertyRound() {
    const Call call = FuzzedCall();
    // HasProperty's answer is the reference for the other three entries in this round.
    const Boolean has = table_->HasProperty(driver_, call.object, 0, &call.address);

    // Neither 0 nor 1. A refused call that writes is caught, and a successful call that leaves it
    // fails the 0-or-1 check.
    Boolean settable = 0x5A;
    const OSStatus settableStatus = table_->IsPropertySettable(driver_, call.object, 0, &call.address, &settable);
    if (has) {
      FUZZ_CHECK(settableStatus == 0, "IsPropertySettable %d for %s on %u, which HasProperty lists",
                 static_cast<int>(settableStatus), FourCC(call.address.mSelector).c_str(), call.object);
      FUZZ_CHECK(settable == 0 || settable == 1, "settable answered %d", settable);
    } else {
      FUZZ_CHECK(settableStatus == kAudioHardwareUnknownPropertyError && settable == 0x5A,
                 "IsPropertySettable %d, wrote %d, for a property HasProperty denies", static_cast<int>(settableStatus),
                 settable);
    }

    UInt32 size = kUnsetSize;
    const OSStatus sizeStatus =
        table_->GetPropertyDataSize(driver_, call.object, 0, &call.address, call.qualifierSize, call.qualifier, &size);
    if (has) {
      FUZZ_CHECK(sizeStatus == 0 && size <= 4096, "size query %d, size %u for %s on %u", static_cast<int>(sizeStatus),
                 size, FourCC(call.address.mSelector).c_str(), call.object);
    } else {
      FUZZ_CHECK(sizeStatus == kAudioHardwareUnknownPropertyError && size == kUnsetSize,
                 "size query %d, size %u for a missing property", static_cast<int>(sizeStatus), size);
      // A denied property has no size, so the buffer choice centres on 0.
      size = 0;
    }

    const UInt32 bufferSize = FuzzedBufferSize(in_, size);
    // A size of 0 for a failed query means GetData rejects any '!siz' answer, since no buffer is
    // smaller than 0 bytes.
    GetData(call, bufferSize, has, sizeStatus == 0 ? size : 0);

    // When has is true, settable was already checked to be 0 or 1. This set carries 8 bytes of
    // rate whatever the selector expects.
    if (has && !settable) {
      // A property that is not settable refuses every set, whatever the data.
      const Float64 value = FuzzedRate(in_);
      // Compares the host's request count before and after the call to prove that the refused set
      // made no request.
      const int callsBefore = TheHost().requestCalls;
      FUZZ_CHECK(table_->SetPropertyData(driver_, call.object, 0, &call.address, call.qualifierSize, call.qualifier,
                                         sizeof(value), &value) == kAudioHardwareUnsupportedOperationError,
                 "a set of %s on %u did not answer 'unop'", FourCC(call.address.mSelector).c_str(), call.object);
      FUZZ_CHECK(TheHost().requestCalls == callsBefore, "a refused set asked the host for a change");
    }
  }

  void GetData(const Call &call, UInt32 bufferSize, bool has, UInt32 sizeQuery) {
    // Every byte, including the 64 slack bytes, starts as the canary.
    std::vector<unsigned char> buffer(static_cast<size_t>(bufferSize) + kSlack, kCanary);
    UInt32 written = kUnsetSize;
    const OSStatus status = table_->GetPropertyData(driver_, call.object, 0, &call.address, call.qualifierSize,
                                                    call.qualifier, bufferSize, &written, buffer.data());
    const std::string name = FourCC(call.address.mSelector);
    const char *selector = name.c_str();
    // A failure must leave both outputs untouched: the size still holds kUnsetSize and all
    // bufferSize + 64 bytes still hold the canary.
    if (status != 0) {
      FUZZ_CHECK(written == kUnsetSize && AllCanary(buffer.data(), buffer.size()),
                 "failing GetPropertyData (%d) of %s on %u wrote into the caller's buffers", static_cast<int>(status),
                 selector, call.object);
      // A listed property may fail only for a short buffer, or for the icon.
      FUZZ_CHECK(
          !has || status == kAudioHardwareBadPropertySizeError || call.address.mSelector == kAudioDevicePropertyIcon,
          "GetPropertyData of listed %s on %u failed with %d", selector, call.object, static_cast<int>(status));
      // '!siz' is allowed only below the size query. For example, a query of 24 allows it at 23
      // bytes but not at 24.
      FUZZ_CHECK(status != kAudioHardwareBadPropertySizeError || bufferSize < sizeQuery,
                 "'!siz' for %s on %u with %u bytes, the size query said %u", selector, call.object, bufferSize,
                 sizeQuery);
      return;
    }
    FUZZ_CHECK(has, "GetPropertyData answered for %s on %u, which HasProperty denies", selector, call.object);
    FUZZ_CHECK(written <= bufferSize, "reported %u bytes for a %u-byte buffer", written, bufferSize);
    // Checks from the reported count to the end, slack included. For example, a 10-byte buffer
    // with 8 written leaves bytes 8 through 73 to check.
    FUZZ_CHECK(AllCanary(buffer.data() + written, buffer.size() - written),
               "%s on %u wrote beyond the %u bytes it reported", selector, call.object, written);
    // With a short buffer that still succeeds, only written <= bufferSize above applies.
    if (bufferSize >= sizeQuery) {
      if (FollowsScope(call)) {
        FUZZ_CHECK(written <= sizeQuery, "%s on %u wrote %u, the size query said %u", selector, call.object, written,
                   sizeQuery);
      } else {
        FUZZ_CHECK(written == sizeQuery, "%s on %u wrote %u, the size query said %u", selector, call.object, written,
                   sizeQuery);
      }
    }
    CheckValue(call, buffer.data(), written);
    // The caller receives ownership of a new URL, released here so that a long run does not leak
    // one per icon read.
    if (call.address.mSelector == kAudioDevicePropertyIcon && written == sizeof(CFURLRef)) {
      CFURLRef icon;
      std::memcpy(&icon, buffer.data(), sizeof(icon));
      FUZZ_CHECK(icon != nullptr, "a null icon URL reported as success");
      CFRelease(icon);  // the caller owns the new URL
    }
  }

  // The values that follow the driver's state.
  void CheckValue(const Call &call, const unsigned char *bytes, UInt32 written) {
    // Each value is checked only when the written count equals its type's size, so short or odd
    // writes are left to GetData's size checks.
    if ((call.object == kInputStream || call.object == kOutputStream) &&
        call.address.mSelector == kAudioStreamPropertyIsActive && written == sizeof(UInt32)) {
      UInt32 active;
      std::memcpy(&active, bytes, sizeof(active));
      FUZZ_CHECK(active == model_.active[call.object - kInputStream], "'sact' of %u reads %u, expected %u", call.object,
                 active, model_.active[call.object - kInputStream]);
    }
    if (call.object == kDevice && call.address.mSelector == kAudioDevicePropertyNominalSampleRate &&
        written == sizeof(Float64)) {
      Float64 rate;
      std::memcpy(&rate, bytes, sizeof(rate));
      // Exact comparison: the device must report the very rate last performed through
      // Configuration.
      FUZZ_CHECK(rate == model_.rate, "'nsrt' reads %g, expected %g", rate, model_.rate);
    }
    if (call.object == kDevice && call.address.mSelector == kAudioDevicePropertyDeviceIsRunning &&
        written == sizeof(UInt32)) {
      UInt32 running;
      std::memcpy(&running, bytes, sizeof(running));
      // Any positive start count maps to 1.
      FUZZ_CHECK(running == (model_.running != 0 ? 1u : 0u), "'goin' reads %u with %u starts", running, model_.running);
    }
    // Objects 3 and 4 must report the model's rate and 8 channels in either format.
    if ((call.object == 3 || call.object == 4) &&
        (call.address.mSelector == kAudioStreamPropertyVirtualFormat ||
         call.address.mSelector == kAudioStreamPropertyPhysicalFormat) &&
        written == sizeof(AudioStreamBasicDescription)) {
      AudioStreamBasicDescription format;
      std::memcpy(&format, bytes, sizeof(format));
      FUZZ_CHECK(format.mSampleRate == model_.rate && format.mChannelsPerFrame == 8,
                 "format reads %g Hz, %u channels; expected %g Hz", format.mSampleRate, format.mChannelsPerFrame,
                 model_.rate);
    }
  }

  void SetProperty() {
    Call call = FuzzedCall();
    // Half the time the target is forced: `which` 0 gives the device's 'nsrt', and 1 to 3 give a
    // stream with a format or 'sact'. Scope, element and qualifier stay fuzzed.
    if (in_.ConsumeBool()) {
      // Mostly the settable ones, where the interesting checks are.
      const int which = in_.ConsumeIntegralInRange<int>(0, 3);
      call.object = which == 0 ? kDevice : in_.ConsumeIntegralInRange<UInt32>(kInputStream, kOutputStream);
      constexpr UInt32 kSettable[] = {kAudioDevicePropertyNominalSampleRate, kAudioStreamPropertyVirtualFormat,
                                      kAudioStreamPropertyPhysicalFormat, kAudioStreamPropertyIsActive};
      call.address.mSelector = kSettable[which];
    }
    std::vector<unsigned char> data;
    // The data shape is chosen independently of the selector, so a rate can reach a format
    // selector and the reverse. Raw bytes and one-byte fills up to 8192 bytes are mixed in.
    switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {
        const Float64 rate = FuzzedRate(in_);
        data.resize(sizeof(rate));
        std::memcpy(data.data(), &rate, sizeof(rate));
        break;
      }
      case 1: {
        const AudioStreamBasicDescription format = FuzzedFormat(in_);
        data.resize(sizeof(format));
        std::memcpy(data.data(), &format, sizeof(format));
        break;
      }
      case 2:
        data = in_.ConsumeBytes<unsigned char>(in_.ConsumeIntegralInRange<size_t>(0, 64));
        break;
      default:
        data.resize(in_.ConsumeIntegralInRange<size_t>(0, 8192), in_.ConsumeIntegral<unsigned char>());
        break;
    }
    // A copy taken before the call, to prove afterwards that the driver left the caller's data
    // alone.
    const std::vector<unsigned char> sent = data;
    // A zero-sized set still passes a valid pointer.
    unsigned char spare = 0;
    const void *pointer = data.empty() ? &spare : data.data();
    const UInt32 size = static_cast<UInt32>(data.size());
    // Asked before the set, so the answer reflects the state the set started from.
    const Boolean has = table_->HasProperty(driver_, call.object, 0, &call.address);
    Host &host = TheHost();
    // Snapshots of the host's counters, so the checks below count only what this one set caused.
    const size_t requestsBefore = host.requests.size();
    const int callsBefore = host.requestCalls;
    const int announcedBefore = host.announced;
    const OSStatus status = table_->SetPropertyData(driver_, call.object, 0, &call.address, call.qualifierSize,
                                                    call.qualifier, size, pointer);
    FUZZ_CHECK(data == sent, "SetPropertyData changed the caller's data");
    const std::string name = FourCC(call.address.mSelector);
    const char *selector = name.c_str();
    if (!has) {
      FUZZ_CHECK(status == kAudioHardwareUnknownPropertyError, "set of missing %s on %u answered %d", selector,
                 call.object, static_cast<int>(status));
    }
    const int made = host.requestCalls - callsBefore;
    const int announced = host.announced - announcedBefore;
    // Any failing set must neither request nor announce. The model stays as it was.
    if (status != 0) {
      FUZZ_CHECK(made == 0, "a failing set (%d) asked the host for a change", static_cast<int>(status));
      FUZZ_CHECK(announced == 0, "a failing set (%d) announced a change", static_cast<int>(status));
      return;
    }
    // Success on a stream's 'sact': the value is stored, nothing is requested,
    // and a change is announced.
    if ((call.object == kInputStream || call.object == kOutputStream) &&
        call.address.mSelector == kAudioStreamPropertyIsActive) {
      FUZZ_CHECK(size == sizeof(UInt32), "'sact' set of %u bytes accepted", size);
      FUZZ_CHECK(made == 0, "an 'sact' set asked the host for a change");
      UInt32 &active = model_.active[call.object - kInputStream];
      const UInt32 before = active;
      // The model takes the sent value. For example, a set from 1 to 1 must announce nothing, and
      // a set from 1 to 0 must announce once.
      std::memcpy(&active, pointer, sizeof(UInt32));
      FUZZ_CHECK(announced == (active != before ? 1 : 0), "'sact' set from %u to %u announced %d times", before, active,
                 announced);
      return;
    }
    // Rate and format sets announce nothing themselves; any change goes through a host request.
    FUZZ_CHECK(announced == 0, "a set of %s announced a change", selector);
    // Success: a rate from the table; a request exactly when it differs.
    Float64 rate = 0.0;
    // On the device only an 8-byte rate may succeed. On a stream only a full
    // AudioStreamBasicDescription may succeed, and only in the shape the driver carries.
    if (call.object == kDevice) {
      FUZZ_CHECK(size == sizeof(Float64), "set of %u bytes accepted on the device", size);
      std::memcpy(&rate, pointer, sizeof(rate));
    } else {
      FUZZ_CHECK(size == sizeof(AudioStreamBasicDescription), "format set of %u bytes accepted", size);
      AudioStreamBasicDescription format;
      std::memcpy(&format, pointer, sizeof(format));
      FUZZ_CHECK(format.mFormatID == kAudioFormatLinearPCM && format.mChannelsPerFrame == 8 &&
                     format.mBitsPerChannel == 32 && (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0,
                 "a format the driver does not carry was accepted");
      rate = format.mSampleRate;
    }
    bool known = false;
    for (Float64 table : kRates) known = known || rate == table;
    // An accepted rate must equal a kRates entry exactly.
    FUZZ_CHECK(known, "the rate %g was accepted", rate);
    // The driver compares with where the device is headed: its outstanding
    // request, else the rate in force.
    const Float64 target = model_.requested != 0.0 ? model_.requested : model_.rate;
    // For example, with the rate at R and nothing outstanding, a set to R makes no request. A set
    // to another table rate S makes one, and if the host accepted it, a second set to S makes
    // none.
    if (rate == target) {
      FUZZ_CHECK(made == 0, "a set to the rate the device is headed for asked for a change");
    } else {
      FUZZ_CHECK(made == 1, "a set to %g made %d requests", rate, made);
      // A refused request is not outstanding.
      if (host.requestStatus == 0) model_.requested = rate;
      // The request this set made is the first one after the snapshot. Its action carries the rate
      // truncated to an integer, and its info pointer is null.
      const ConfigurationRequest &request = host.requests[requestsBefore];
      FUZZ_CHECK(request.device == kDevice && request.action == static_cast<UInt64>(rate) && request.info == nullptr,
                 "request (%u, %llu, %p) for %g", request.device, static_cast<unsigned long long>(request.action),
                 request.info, rate);
    }
  }

  void Clients() {
    // Any client ID, process and bundle, against the device or any object ID. Adds and removes
    // must succeed, including the removal of a client never added.
    AudioServerPlugInClientInfo info{};
    info.mClientID = in_.ConsumeIntegral<UInt32>();
    info.mProcessID = in_.ConsumeIntegral<pid_t>();
    info.mIsNativeEndian = in_.ConsumeBool();
    info.mBundleID = in_.ConsumeBool() ? CFSTR("com.example.player") : nullptr;
    const AudioObjectID object = in_.ConsumeBool() ? kDevice : in_.ConsumeIntegral<UInt32>();
    const OSStatus status = in_.ConsumeBool() ? table_->AddDeviceClient(driver_, object, &info)
                                              : table_->RemoveDeviceClient(driver_, object, &info);
    FUZZ_CHECK(status == 0, "client change answered %d", static_cast<int>(status));
  }

  void StartOrStop() {
    // The device seven times in eight; otherwise any object ID, which must be refused with no
    // model change.
    const AudioObjectID object = in_.ConsumeIntegralInRange<int>(0, 7) != 0 ? kDevice : in_.ConsumeIntegral<UInt32>();
    const bool start = in_.ConsumeBool();
    const OSStatus status = start ? table_->StartIO(driver_, object, in_.ConsumeIntegral<UInt32>())
                                  : table_->StopIO(driver_, object, in_.ConsumeIntegral<UInt32>());
    if (object != kDevice) {
      FUZZ_CHECK(status == kAudioHardwareBadObjectError, "IO change on %u answered %d", object,
                 static_cast<int>(status));
      return;
    }
    if (start) {
      FUZZ_CHECK(status == 0, "StartIO answered %d", static_cast<int>(status));
      // The expected seed advances only on the start that leaves idle; nested starts only raise
      // the count.
      if (model_.running++ == 0) seed_++;
    } else if (model_.running == 0) {
      // Stopping at zero is refused and the count stays at zero instead of wrapping.
      FUZZ_CHECK(status == kAudioHardwareIllegalOperationError, "StopIO at 0 answered %d", static_cast<int>(status));
    } else {
      FUZZ_CHECK(status == 0, "StopIO answered %d", static_cast<int>(status));
      model_.running--;
    }
  }

  // The host performs a change it was asked for, or one of its own making.
  void Configuration() {
    Host &host = TheHost();
    AudioObjectID object = kDevice;
    UInt64 action = 0;
    // With requests pending, half the time the oldest one is taken off the host's queue. Otherwise
    // an action is invented: a table rate, or any 64-bit value.
    if (!host.requests.empty() && in_.ConsumeBool()) {
      const ConfigurationRequest request = host.requests.front();
      host.requests.erase(host.requests.begin());
      object = request.device;
      action = request.action;
    } else {
      object = in_.ConsumeIntegralInRange<int>(0, 7) != 0 ? kDevice : in_.ConsumeIntegral<UInt32>();
      action = in_.ConsumeBool() ? static_cast<UInt64>(in_.PickValueInArray(kRates)) : in_.ConsumeIntegral<UInt64>();
    }
    // One time in six the action is aborted. An abort must succeed for any object and action, but
    // clears the outstanding rate only when it matches that action.
    if (in_.ConsumeIntegralInRange<int>(0, 5) == 0) {
      FUZZ_CHECK(table_->AbortDeviceConfigurationChange(driver_, object, action, nullptr) == 0, "abort refused");
      if (object == kDevice && model_.requested != 0.0 && static_cast<UInt64>(model_.requested) == action) {
        model_.requested = 0.0;
      }
      return;
    }
    const OSStatus status = table_->PerformDeviceConfigurationChange(driver_, object, action, nullptr);
    bool known = false;
    // An action is known only if it equals a table rate truncated to an integer.
    for (Float64 rate : kRates) known = known || action == static_cast<UInt64>(rate);
    if (object != kDevice) {
      FUZZ_CHECK(status == kAudioHardwareBadObjectError, "change on %u answered %d", object, static_cast<int>(status));
    } else if (!known) {
      // An unknown action is refused, and the model keeps its rate and request.
      FUZZ_CHECK(status == kAudioHardwareIllegalOperationError, "change to %llu answered %d",
                 static_cast<unsigned long long>(action), static_cast<int>(status));
    } else {
      FUZZ_CHECK(status == 0, "change to %llu answered %d", static_cast<unsigned long long>(action),
                 static_cast<int>(status));
      // A new clock factor (the rate's at the host's timebase now) starts a
      // new timeline under a new seed.
      const Float64 factor = FactorAt(static_cast<Float64>(action));
      // Performing the rate already in force at an unchanged timebase keeps the seed. A different
      // rate, or the same rate under a new timebase, moves it.
      if (factor != model_.factor) seed_++;
      model_.factor = factor;
      model_.rate = static_cast<Float64>(action);
      // Performing the outstanding rate settles it, so later sets compare against the rate in
      // force.
      if (model_.requested == model_.rate) model_.requested = 0.0;
    }
  }

  void ZeroTimeStamp() {
    // Moves the host clock's reading, advances it by up to 2^40 ticks, sets a timebase whose terms
    // may be zero, or leaves it as it is.
    switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        StandInHostClockSet(in_.ConsumeIntegral<UInt64>());
        break;
      case 1:
        StandInHostClockAdvance(in_.ConsumeIntegralInRange<UInt64>(0, UInt64{1} << 40));
        break;
      case 2:
        StandInHostClockSetTimebase(in_.ConsumeIntegralInRange<UInt32>(0, 1000),
                                    in_.ConsumeIntegralInRange<UInt32>(0, 1000));
        break;
      default:
        break;
    }
    const AudioObjectID object = in_.ConsumeIntegralInRange<int>(0, 7) != 0 ? kDevice : in_.ConsumeIntegral<UInt32>();
    // A sentinel that a refused call must leave at -1.
    Float64 sampleTime = -1.0;
    UInt64 hostTime = 0;
    UInt64 seed = 0;
    const OSStatus status = table_->GetZeroTimeStamp(driver_, object, 0, &sampleTime, &hostTime, &seed);
    if (object != kDevice) {
      FUZZ_CHECK(status == kAudioHardwareBadObjectError && sampleTime == -1.0, "time stamp of %u answered %d", object,
                 static_cast<int>(status));
      return;
    }
    FUZZ_CHECK(status == 0, "GetZeroTimeStamp answered %d", static_cast<int>(status));
    // The sample time must be finite, non-negative and a whole multiple of kRingFrames.
    FUZZ_CHECK(std::isfinite(sampleTime) && sampleTime >= 0.0 &&
                   std::fmod(sampleTime, static_cast<Float64>(kRingFrames)) == 0.0,
               "zero time stamp at sample time %g", sampleTime);
    // The seed changes exactly at each start from idle and at each change of rate.
    if (seedKnown_) {
      FUZZ_CHECK(seed == seed_, "seed %llu, expected %llu", static_cast<unsigned long long>(seed),
                 static_cast<unsigned long long>(seed_));
    }
    // The driver's seed becomes the new base for later comparisons.
    seed_ = seed;
    seedKnown_ = true;
    // A second call at the same clock reading answers the same.
    Float64 againSampleTime = -1.0;
    UInt64 againHostTime = 0;
    UInt64 againSeed = 0;
    // Nothing moves the clock between the two calls, so all three outputs must repeat exactly.
    FUZZ_CHECK(table_->GetZeroTimeStamp(driver_, object, 0, &againSampleTime, &againHostTime, &againSeed) == 0 &&
                   againSampleTime == sampleTime && againHostTime == hostTime && againSeed == seed,
               "two time stamps at one clock reading differ");
  }

  // The host's storage and request answers may fail.
  void HostAnswers() {
    Host &host = TheHost();
    // Each answer fails half the time, and the choice holds for every later step until changed.
    host.writeStatus = in_.ConsumeBool() ? 0 : kAudioHardwareUnspecifiedError;
    host.requestStatus = in_.ConsumeBool() ? 0 : kAudioHardwareIllegalOperationError;
  }

  // Null pointers where the entries take them: refused, nothing written.
  void NullArguments() {
    // The call's own address is used where only another argument is null, so each refusal is tied
    // to a single missing pointer.
    const Call call = FuzzedCall();
    UInt32 size = kUnsetSize;
    Boolean settable = 0x5A;
    unsigned char byte = kCanary;
    // With no address, HasProperty must deny.
    FUZZ_CHECK(!table_->HasProperty(driver_, call.object, 0, nullptr), "HasProperty with no address");
    FUZZ_CHECK(table_->IsPropertySettable(driver_, call.object, 0, nullptr, &settable) ==
                       kAudioHardwareIllegalOperationError &&
                   settable == 0x5A,
               "IsPropertySettable with no address");
    FUZZ_CHECK(table_->IsPropertySettable(driver_, call.object, 0, &call.address, nullptr) ==
                   kAudioHardwareIllegalOperationError,
               "IsPropertySettable with no answer pointer");
    FUZZ_CHECK(table_->GetPropertyDataSize(driver_, call.object, 0, nullptr, 0, nullptr, &size) ==
                       kAudioHardwareIllegalOperationError &&
                   size == kUnsetSize,
               "GetPropertyDataSize with no address");
    FUZZ_CHECK(table_->GetPropertyDataSize(driver_, call.object, 0, &call.address, 0, nullptr, nullptr) ==
                   kAudioHardwareIllegalOperationError,
               "GetPropertyDataSize with no size pointer");
    // A 1-byte buffer whose only byte must keep the canary.
    FUZZ_CHECK(table_->GetPropertyData(driver_, call.object, 0, &call.address, call.qualifierSize, call.qualifier, 1,
                                       nullptr, &byte) == kAudioHardwareIllegalOperationError &&
                   byte == kCanary,
               "GetPropertyData with no size pointer");
    FUZZ_CHECK(table_->GetPropertyData(driver_, call.object, 0, &call.address, call.qualifierSize, call.qualifier, 64,
                                       &size, nullptr) == kAudioHardwareIllegalOperationError &&
                   size == kUnsetSize,
               "GetPropertyData with no buffer");
    // A size of 8 with no data must be refused before any read.
    FUZZ_CHECK(table_->SetPropertyData(driver_, call.object, 0, &call.address, call.qualifierSize, call.qualifier, 8,
                                       nullptr) == kAudioHardwareIllegalOperationError,
               "SetPropertyData with no data");
  }

  // The input shared by every step. Each consumption shifts the choices of all later steps.
  FuzzedDataProvider &in_;
  AudioServerPlugInDriverRef driver_;
  AudioServerPlugInDriverInterface *table_;
  Model model_;
  // The seed the next time stamp must carry, valid only once seedKnown_ is set.
  UInt64 seed_ = 0;
  bool seedKnown_ = false;
  // The string the current call's qualifier points at; overwritten by each FuzzedCall that takes
  // case 1.
  CFStringRef qualifierString_ = nullptr;
  // The raw qualifier the current call points at, replaced by each FuzzedCall that takes case 2 or
  // 3.
  std::vector<unsigned char> qualifierBytes_;
  // Strings this session created; the destructor releases each one once.
  std::vector<CFStringRef> made_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Calls Driver() once before any input runs and discards the result.
  Driver();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Every input starts from this reset, whose state Model's defaults of 48000 Hz and factor 1e9 /
  // 48000 describe.
  Reset(1'000'000'000);
  FuzzedDataProvider in(data, size);
  // The session's destructor releases the strings it created when this input ends.
  Session session(in);
  session.Run();
  return 0;
}
