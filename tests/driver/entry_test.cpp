// Factory, interface lookup, reference counting, initialisation (persisted
// rate, clock factor, ring allocation) and the configuration-change exchange.
#include "driver_host.h"
#include "realtime_probe.h"

#include <standin/host_clock.h>

#include <dlfcn.h>
#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace drivertest {
namespace {

// ---- Factory, lookup and counting (fresh: the count starts at 0) ---------------

void CheckFactoryAndLookup() {
  LoadedBundle loaded;
  ASSERT_TRUE(LoadBundle(&loaded));
  EXPECT_EQ(loaded.factoryName, "Ringfold_Create");

  // Only the AudioServerPlugIn type is served, always with the same reference.
  CFUUIDRef otherType = CFUUIDCreateFromString(nullptr, CFSTR("12345678-1234-1234-1234-123456789ABC"));
  EXPECT_EQ(loaded.factory(nullptr, otherType), nullptr);
  EXPECT_EQ(loaded.factory(nullptr, kAudioServerPlugInDriverInterfaceUUID), nullptr);
  CFRelease(otherType);
  void *first = loaded.factory(nullptr, kAudioServerPlugInTypeUUID);
  void *second = loaded.factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);

  auto unknown = static_cast<IUnknownVTbl **>(first);
  auto table = reinterpret_cast<AudioServerPlugInDriverInterface *>(*unknown);
  EXPECT_EQ(table->_reserved, nullptr);

  // The factory left the count at 0: a release there stays at 0.
  EXPECT_EQ((*unknown)->Release(unknown), 0u);
  EXPECT_EQ((*unknown)->Release(unknown), 0u);

  struct Lookup {
    const char *what;
    CFUUIDRef uuid;
    HRESULT result;
    bool yieldsDriver;
    ULONG countAfter;
  };
  CFUUIDRef unknownInterface = CFUUIDCreateFromString(nullptr, CFSTR("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"));
  const Lookup lookups[] = {
      {"IUnknown", IUnknownUUID, S_OK, true, 1},
      {"driver interface", kAudioServerPlugInDriverInterfaceUUID, S_OK, true, 2},
      {"unknown interface", unknownInterface, E_NOINTERFACE, false, 2},
      {"plug-in type is no interface", kAudioServerPlugInTypeUUID, E_NOINTERFACE, false, 2},
  };
  for (const Lookup &lookup : lookups) {
    SCOPED_TRACE(lookup.what);
    void *result = reinterpret_cast<void *>(0x1);
    EXPECT_EQ((*unknown)->QueryInterface(unknown, CFUUIDGetUUIDBytes(lookup.uuid), &result), lookup.result);
    EXPECT_EQ(result, lookup.yieldsDriver ? first : nullptr);
    // AddRef then Release reads the count back without changing it.
    EXPECT_EQ((*unknown)->AddRef(unknown), lookup.countAfter + 1);
    EXPECT_EQ((*unknown)->Release(unknown), lookup.countAfter);
  }
  CFRelease(unknownInterface);

  // A null out-pointer is refused before anything else happens.
  EXPECT_EQ((*unknown)->QueryInterface(unknown, CFUUIDGetUUIDBytes(IUnknownUUID), nullptr), E_POINTER);
  EXPECT_EQ((*unknown)->AddRef(unknown), 3u);
  EXPECT_EQ((*unknown)->Release(unknown), 2u);

  // Counting down past zero stops at zero and frees nothing: the table still works.
  EXPECT_EQ((*unknown)->Release(unknown), 1u);
  EXPECT_EQ((*unknown)->Release(unknown), 0u);
  EXPECT_EQ((*unknown)->Release(unknown), 0u);
  EXPECT_EQ((*unknown)->AddRef(unknown), 1u);
  EXPECT_EQ((*unknown)->AddRef(unknown), 2u);
  EXPECT_EQ((*unknown)->Release(unknown), 1u);
}

TEST(DriverEntry, FactoryInterfaceLookupAndCounting) {
  RUN_IN_FRESH_PROCESS(CheckFactoryAndLookup());
}

// ---- The interface table's order --------------------------------------------------

TEST(DriverEntry, TableEntriesAnswerInThePlatformOrder) {
  const SharedDriver &driver = Shared();
  driver.Reset();
  AudioServerPlugInDriverInterface *table = *driver.ref;
  ASSERT_EQ(table->_reserved, nullptr);
  // Each slot, called through the table, gives the answer only its own entry gives.
  AudioObjectID untouched = 77;
  EXPECT_EQ(table->CreateDevice(driver.ref, nullptr, nullptr, &untouched), kAudioHardwareUnsupportedOperationError);
  EXPECT_EQ(untouched, 77u);
  EXPECT_EQ(table->DestroyDevice(driver.ref, kDevice), kAudioHardwareUnsupportedOperationError);
  for (AudioObjectID object : {0u, 2u, 3u, 77u}) {
    EXPECT_EQ(table->AddDeviceClient(driver.ref, object, nullptr), 0);
    EXPECT_EQ(table->RemoveDeviceClient(driver.ref, object, nullptr), 0);
  }
  EXPECT_EQ(table->AbortDeviceConfigurationChange(driver.ref, kDevice, 96000, nullptr), 0);
  EXPECT_EQ(table->AbortDeviceConfigurationChange(driver.ref, 9, 1, nullptr), 0);
  EXPECT_EQ(NominalRate(driver.ref), 48000.0) << "Abort must not change the rate";
  const AudioObjectPropertyAddress name = Address(kAudioObjectPropertyName);
  EXPECT_TRUE(table->HasProperty(driver.ref, kDevice, 0, &name));
  Boolean settable = true;
  EXPECT_EQ(table->IsPropertySettable(driver.ref, kDevice, 0, &name, &settable), 0);
  EXPECT_FALSE(settable);
  UInt32 size = 0;
  EXPECT_EQ(table->GetPropertyDataSize(driver.ref, kDevice, 0, &name, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(table->StartIO(driver.ref, kDevice, 0), 0);
  EXPECT_EQ(table->StopIO(driver.ref, kDevice, 0), 0);
  EXPECT_EQ(table->StopIO(driver.ref, kDevice, 0), kAudioHardwareIllegalOperationError);
  Boolean willDo = false;
  Boolean inPlace = false;
  EXPECT_EQ(table->WillDoIOOperation(driver.ref, kDevice, 0, kAudioServerPlugInIOOperationWriteMix, &willDo, &inPlace),
            0);
  EXPECT_TRUE(willDo);
  EXPECT_EQ(table->BeginIOOperation(driver.ref, 9, 0, 0, 0, nullptr), 0);
  EXPECT_EQ(table->DoIOOperation(driver.ref, kDevice, 0, 0, 0, 0, nullptr, nullptr, nullptr),
            kAudioHardwareBadObjectError);
  EXPECT_EQ(table->EndIOOperation(driver.ref, 9, 0, 0, 0, nullptr), 0);
}

// ---- Persisted rate ------------------------------------------------------------------

enum class Stored { Nothing, Float64, SInt32, Text, Float64WithCopyError };

struct PersistedCase {
  const char *what;
  bool host;
  Stored kind;
  double value;
  Float64 expectedRate;
  int expectedCopies;
};

void CheckPersistedRate(const PersistedCase &row) {
  StandInHostClockSetTimebase(1, 1);
  FakeHost host;
  CFTypeRef stored = nullptr;
  switch (row.kind) {
    case Stored::Nothing:
      break;
    case Stored::Float64:
    case Stored::Float64WithCopyError:
      stored = CFNumberCreate(nullptr, kCFNumberFloat64Type, &row.value);
      break;
    case Stored::SInt32: {
      const SInt32 whole = static_cast<SInt32>(row.value);
      stored = CFNumberCreate(nullptr, kCFNumberSInt32Type, &whole);
      break;
    }
    case Stored::Text:
      stored = CFStringCreateWithCString(nullptr, std::to_string(static_cast<long>(row.value)).c_str(),
                                         kCFStringEncodingUTF8);
      break;
  }
  if (stored != nullptr) {
    host.Store(CFSTR("sampleRate"), stored);
  }
  if (row.kind == Stored::Float64WithCopyError) {
    host.copyStatus = kAudioHardwareUnspecifiedError;
  }
  const CFIndex retainsBefore = stored != nullptr ? CFGetRetainCount(stored) : 0;

  AudioServerPlugInDriverRef driver = OpenDriver();
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ((*driver)->Initialize(driver, row.host ? host.Ref() : nullptr), 0);
  EXPECT_EQ(NominalRate(driver), row.expectedRate);
  EXPECT_EQ(host.CopyCalls(), row.expectedCopies);
  if (stored != nullptr) {
    // The driver released the copy it was handed, whatever its type.
    EXPECT_EQ(CFGetRetainCount(stored), retainsBefore);
    CFRelease(stored);
  }
  // Without a host, a differing rate set asks no one and still succeeds.
  if (!row.host) {
    const Float64 rate = 96000.0;
    const AudioObjectPropertyAddress nsrt = Address(kAudioDevicePropertyNominalSampleRate);
    EXPECT_EQ((*driver)->SetPropertyData(driver, kDevice, 0, &nsrt, 0, nullptr, 8, &rate), 0);
    EXPECT_EQ((*driver)->PerformDeviceConfigurationChange(driver, kDevice, 96000, nullptr), 0);
    EXPECT_EQ(NominalRate(driver), 96000.0);
    EXPECT_EQ(host.TotalCalls(), 0);
  }
}

TEST(DriverEntry, PersistedRateIsRestoredWhenValid) {
  const PersistedCase cases[] = {
      {"float 96000", true, Stored::Float64, 96000.0, 96000.0, 1},
      {"float 44100", true, Stored::Float64, 44100.0, 44100.0, 1},
      {"float 192000", true, Stored::Float64, 192000.0, 192000.0, 1},
      {"integer 96000", true, Stored::SInt32, 96000.0, 96000.0, 1},
      {"integer 88200", true, Stored::SInt32, 88200.0, 88200.0, 1},
      {"float 22050, not a table rate", true, Stored::Float64, 22050.0, 48000.0, 1},
      {"float 48000.5", true, Stored::Float64, 48000.5, 48000.0, 1},
      {"float 0", true, Stored::Float64, 0.0, 48000.0, 1},
      {"text 96000", true, Stored::Text, 96000.0, 48000.0, 1},
      {"nothing stored", true, Stored::Nothing, 0.0, 48000.0, 1},
      {"storage answers an error", true, Stored::Float64WithCopyError, 96000.0, 48000.0, 1},
      {"no host", false, Stored::Float64, 96000.0, 48000.0, 0},
  };
  for (const PersistedCase &row : cases) {
    SCOPED_TRACE(row.what);
    RUN_IN_FRESH_PROCESS(CheckPersistedRate(row));
  }
}

// A rate applied in one load is the rate of the next: the host keeps its
// storage in a file between the two processes.
void ChangeRateAndPersist(const std::string &path) {
  FakeHost host;
  host.PersistTo(path);
  AudioServerPlugInDriverRef driver = OpenDriver();
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ((*driver)->Initialize(driver, host.Ref()), 0);
  ASSERT_EQ(NominalRate(driver), 48000.0);
  ASSERT_EQ((*driver)->PerformDeviceConfigurationChange(driver, kDevice, 176400, nullptr), 0);
}

void ExpectRateOfNextLoad(const std::string &path, Float64 expected) {
  FakeHost host;
  host.PersistTo(path);
  AudioServerPlugInDriverRef driver = OpenDriver();
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ((*driver)->Initialize(driver, host.Ref()), 0);
  EXPECT_EQ(NominalRate(driver), expected);
}

TEST(DriverEntry, RateAppliedInOneLoadIsTheRateOfTheNext) {
  // Each child re-runs this body up to its own statement, so the path must be
  // the same in all of them, and only the first load may clear it.
  const std::string path = RINGFOLD_TEST_SCRATCH_DIR "/rate-of-next-load.plist";
  RUN_IN_FRESH_PROCESS({
    std::remove(path.c_str());  // the first load starts with no storage at all
    ChangeRateAndPersist(path);
  });
  RUN_IN_FRESH_PROCESS(ExpectRateOfNextLoad(path, 176400.0));
  std::remove(path.c_str());
}

// ---- Clock factor ------------------------------------------------------------------

// The factor shows in the zero time stamps: one period of 65,536 frames lasts
// factor × 65536 ticks. `boundary` is the first tick count after the anchor at
// which a whole period has passed; `hostOffset` the host time reported for it.
struct ClockCase {
  const char *what;
  uint32_t numer;
  uint32_t denom;
  Float64 rate;
  UInt64 boundary;
  UInt64 hostOffset;
};

void CheckClockFactor(const ClockCase &row) {
  StandInHostClockSetTimebase(row.numer, row.denom);
  FakeHost host;
  if (row.rate != 48000.0) {
    CFNumberRef stored = CFNumberCreate(nullptr, kCFNumberFloat64Type, &row.rate);
    host.Store(CFSTR("sampleRate"), stored);
    CFRelease(stored);
  }
  AudioServerPlugInDriverRef driver = OpenDriver();
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ((*driver)->Initialize(driver, host.Ref()), 0);
  const UInt64 anchor = 5'000'000'000;
  StandInHostClockSet(anchor);
  ASSERT_EQ((*driver)->StartIO(driver, kDevice, 0), 0);

  Float64 sample = -1;
  UInt64 hostTime = 0;
  UInt64 seed = 0;
  StandInHostClockSet(anchor + row.boundary - 1);
  ASSERT_EQ((*driver)->GetZeroTimeStamp(driver, kDevice, 0, &sample, &hostTime, &seed), 0);
  EXPECT_EQ(sample, 0.0);
  EXPECT_EQ(hostTime, anchor);
  StandInHostClockSet(anchor + row.boundary);
  ASSERT_EQ((*driver)->GetZeroTimeStamp(driver, kDevice, 0, &sample, &hostTime, &seed), 0);
  EXPECT_EQ(sample, 65536.0);
  EXPECT_EQ(hostTime, anchor + row.hostOffset);
}

TEST(DriverEntry, ClockFactorFollowsTheTimebase) {
  const ClockCase cases[] = {
      // 1e9 / 48000 = 20833.33 ticks per frame; period 1,365,333,333.33 ticks.
      {"1/1 at 48000", 1, 1, 48000.0, 1'365'333'334, 1'365'333'333},
      // 3e9 / 125 / 48000 = 500 ticks per frame; period 32,768,000 ticks.
      {"125/3 at 48000", 125, 3, 48000.0, 32'768'000, 32'768'000},
      {"125/3 at 96000", 125, 3, 96000.0, 16'384'000, 16'384'000},
      // 1e9 / 44100 × 65536 = 1,486,077,097.51 ticks.
      {"1/1 at 44100", 1, 1, 44100.0, 1'486'077'098, 1'486'077'097},
  };
  for (const ClockCase &row : cases) {
    SCOPED_TRACE(row.what);
    RUN_IN_FRESH_PROCESS(CheckClockFactor(row));
  }
}

// ---- Without a clock factor (never initialised, or a timebase with a zero term) -----

struct NoClockCase {
  const char *what;
  bool initialise;
  uint32_t numer;
  uint32_t denom;
};

void CheckTimeStampWithoutClock(const NoClockCase &row) {
  StandInHostClockSetTimebase(row.numer, row.denom);
  FakeHost host;
  AudioServerPlugInDriverRef driver = OpenDriver();
  ASSERT_NE(driver, nullptr);
  if (row.initialise) {
    ASSERT_EQ((*driver)->Initialize(driver, host.Ref()), 0);
  }
  // Before any start the anchor is 0 and the seed 1.
  StandInHostClockSet(9'000'000'000);
  Float64 sample = -1;
  UInt64 hostTime = 1;
  UInt64 seed = 0;
  EXPECT_EQ((*driver)->GetZeroTimeStamp(driver, kDevice, 0, &sample, &hostTime, &seed), 0);
  EXPECT_EQ(sample, 0.0);
  EXPECT_EQ(hostTime, 0u);
  EXPECT_EQ(seed, 1u);
  // After a start: the anchor, the new seed, sample time 0, however much time passes.
  StandInHostClockSet(10'000'000'000);
  ASSERT_EQ((*driver)->StartIO(driver, kDevice, 0), 0);
  StandInHostClockSet(~UInt64{0} - 5);
  EXPECT_EQ((*driver)->GetZeroTimeStamp(driver, kDevice, 0, &sample, &hostTime, &seed), 0);
  EXPECT_EQ(sample, 0.0);
  EXPECT_EQ(hostTime, 10'000'000'000u);
  EXPECT_EQ(seed, 2u);
}

TEST(DriverEntry, ZeroTimeStampWithoutAClockFactorStaysAtTheAnchor) {
  const NoClockCase cases[] = {
      {"never initialised", false, 1, 1},
      {"timebase 0/1", true, 0, 1},
      {"timebase 1/0", true, 1, 0},
  };
  for (const NoClockCase &row : cases) {
    SCOPED_TRACE(row.what);
    RUN_IN_FRESH_PROCESS(CheckTimeStampWithoutClock(row));
  }
}

// ---- Ring allocation failure ---------------------------------------------------------

void CheckRingAllocationFailure() {
  FakeHost host;
  const Float64 stored = 96000.0;
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberFloat64Type, &stored);
  host.Store(CFSTR("sampleRate"), number);
  CFRelease(number);
  AudioServerPlugInDriverRef driver = OpenDriver();
  ASSERT_NE(driver, nullptr);
  ASSERT_TRUE(FailNextCallocOf(65536ul * 8 * sizeof(Float32)));
  EXPECT_EQ((*driver)->Initialize(driver, host.Ref()), kAudioHardwareUnspecifiedError);
  EXPECT_EQ(host.CopyCalls(), 0) << "the stored rate must not be read";
  EXPECT_EQ(NominalRate(driver), 48000.0);
  // No ring: IO is refused and the buffer stays as it was.
  AudioServerPlugInIOCycleInfo cycle{};
  float buffer[8 * 4];
  for (float &sample : buffer) {
    sample = 7.0f;
  }
  EXPECT_EQ((*driver)->DoIOOperation(driver, kDevice, kInputStream, 0, kAudioServerPlugInIOOperationReadInput, 4,
                                     &cycle, buffer, nullptr),
            kAudioHardwareBadObjectError);
  for (float sample : buffer) {
    ASSERT_EQ(sample, 7.0f);
  }
  // No clock factor either: time stamps stay at the anchor.
  StandInHostClockSet(2'000'000'000);
  ASSERT_EQ((*driver)->StartIO(driver, kDevice, 0), 0);
  StandInHostClockSet(9'000'000'000);
  Float64 sample = -1;
  UInt64 hostTime = 0;
  UInt64 seed = 0;
  EXPECT_EQ((*driver)->GetZeroTimeStamp(driver, kDevice, 0, &sample, &hostTime, &seed), 0);
  EXPECT_EQ(sample, 0.0);
  EXPECT_EQ(hostTime, 2'000'000'000u);
}

TEST(DriverEntry, RingAllocationFailureIsReportedAndIOIsRefused) {
  if (!FailNextCallocOf(0)) {
    GTEST_SKIP() << "the sanitizer runtimes own the allocator; only the plain build can fail it";
  }
  RUN_IN_FRESH_PROCESS(CheckRingAllocationFailure());
}

// ---- Configuration change --------------------------------------------------------------

TEST(DriverEntry, ConfigurationChangeAppliesAndPersistsTableRatesOnly) {
  const SharedDriver &driver = Shared();
  struct Case {
    const char *what;
    AudioObjectID object;
    UInt64 action;
    OSStatus writeStatus;
    OSStatus expected;
    Float64 rateAfter;
    std::optional<Float64> storedAfter;  // nullopt: nothing written
  };
  const Case cases[] = {
      {"88200 on the device", kDevice, 88200, 0, 0, 88200.0, 88200.0},
      {"every table rate: 44100", kDevice, 44100, 0, 0, 44100.0, 44100.0},
      {"192000", kDevice, 192000, 0, 0, 192000.0, 192000.0},
      {"the current rate again", kDevice, 48000, 0, 0, 48000.0, 48000.0},
      {"88201 is no table rate", kDevice, 88201, 0, kAudioHardwareIllegalOperationError, 48000.0, std::nullopt},
      {"0", kDevice, 0, 0, kAudioHardwareIllegalOperationError, 48000.0, std::nullopt},
      {"a stream is no device", kInputStream, 88200, 0, kAudioHardwareBadObjectError, 48000.0, std::nullopt},
      {"the plug-in is no device", kPlugIn, 88200, 0, kAudioHardwareBadObjectError, 48000.0, std::nullopt},
      {"a failing storage write still applies", kDevice, 96000, kAudioHardwareUnspecifiedError, 0, 96000.0,
       std::nullopt},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.what);
    driver.Reset();
    // Forget what Reset persisted so a write shows.
    driver.host->Store(CFSTR("sampleRate"), kCFBooleanFalse);
    driver.host->ClearRecords();
    driver.host->writeStatus = row.writeStatus;
    EXPECT_EQ(driver->PerformDeviceConfigurationChange(driver.ref, row.object, row.action, nullptr), row.expected);
    EXPECT_EQ(NominalRate(driver.ref), row.rateAfter);
    EXPECT_EQ(driver.host->StoredRate(), row.storedAfter);
    const size_t writes = row.expected == 0 ? 1 : 0;
    EXPECT_EQ(driver.host->WrittenKeys().size(), writes);
    if (writes == 1) {
      EXPECT_EQ(driver.host->WrittenKeys()[0], "sampleRate");
    }
    EXPECT_TRUE(driver.host->Requests().empty()) << "performing a change requests nothing";
  }
  driver.Reset();
}

// A change of the clock factor is a new timeline: counted from the old anchor
// at the new factor the sample time would jump, so the clock starts over at the
// change with a new seed (which is how a host learns that it must
// resynchronise), and nothing mixed on the old timeline is read on the new one.
// A change that keeps the factor keeps the timeline.
TEST(DriverEntry, ARateChangeStartsANewTimeline) {
  const SharedDriver &driver = Shared();
  driver.Reset();
  const UInt64 anchor = 1'000'000'000;
  StandInHostClockSet(anchor);
  ASSERT_EQ(driver->StartIO(driver.ref, kDevice, 0), 0);
  struct Stamp {
    Float64 sample = -1;
    UInt64 host = 0, seed = 0;
  };
  const auto zeroTimeStamp = [&] {
    Stamp stamp;
    EXPECT_EQ(driver->GetZeroTimeStamp(driver.ref, kDevice, 0, &stamp.sample, &stamp.host, &stamp.seed), 0);
    return stamp;
  };
  const auto io = [&](UInt32 operation, Float64 time, std::vector<float> &samples) {
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mOutputTime.mSampleTime = time;
    cycle.mInputTime.mSampleTime = time;
    ASSERT_EQ(driver->DoIOOperation(driver.ref, kDevice, kOutputStream, 0, operation,
                                    static_cast<UInt32>(samples.size() / 8), &cycle, samples.data(), nullptr),
              0);
  };
  std::vector<float> played(8 * 64, 0.5f);
  io(kAudioServerPlugInIOOperationWriteMix, 0, played);
  StandInHostClockSet(anchor + 3'000'000'000);  // two periods at 48000 Hz
  const Stamp before = zeroTimeStamp();
  EXPECT_EQ(before.sample, 131072.0);

  // The host stops IO around the change, as it must.
  ASSERT_EQ(driver->StopIO(driver.ref, kDevice, 0), 0);
  const UInt64 changedAt = anchor + 3'100'000'000;
  StandInHostClockSet(changedAt);
  ASSERT_EQ(driver->PerformDeviceConfigurationChange(driver.ref, kDevice, 96000, nullptr), 0);
  Stamp after = zeroTimeStamp();
  EXPECT_EQ(after.seed, before.seed + 1);
  EXPECT_EQ(after.sample, 0.0);
  EXPECT_EQ(after.host, changedAt);
  // At 96000 Hz a period is 682,666,666.67 ticks, counted from the change.
  StandInHostClockSet(changedAt + 682'666'667);
  after = zeroTimeStamp();
  EXPECT_EQ(after.sample, 65536.0);
  EXPECT_EQ(after.host, changedAt + 682'666'666);
  EXPECT_EQ(after.seed, before.seed + 1);
  // What the old timeline mixed at sample time 0 is not the new one's.
  std::vector<float> heard(8 * 64, -1.0f);
  io(kAudioServerPlugInIOOperationReadInput, 0, heard);
  EXPECT_EQ(heard, std::vector<float>(8 * 64, 0.0f));

  // The same rate again keeps the factor, the timeline and the seed.
  ASSERT_EQ(driver->PerformDeviceConfigurationChange(driver.ref, kDevice, 96000, nullptr), 0);
  const Stamp same = zeroTimeStamp();
  EXPECT_EQ(same.seed, after.seed);
  EXPECT_EQ(same.host, after.host);
  EXPECT_EQ(same.sample, after.sample);
  driver.Reset();
}

// ---- Host calls and the lock -----------------------------------------------------------

// Each host operation the driver uses is called with no mutex held: the host may
// block, or call back into the driver, from inside any of them.
void CheckHostCallsHoldNoLock() {
  FakeHost host;
  const Float64 stored = 96000.0;
  CFNumberRef number = CFNumberCreate(nullptr, kCFNumberFloat64Type, &stored);
  host.Store(CFSTR("sampleRate"), number);
  CFRelease(number);
  AudioServerPlugInDriverRef driver = OpenDriver();
  ASSERT_NE(driver, nullptr);
  // CopyFromStorage.
  ASSERT_EQ((*driver)->Initialize(driver, host.Ref()), 0);
  ASSERT_EQ(NominalRate(driver), 96000.0);
  // WriteToStorage.
  ASSERT_EQ((*driver)->PerformDeviceConfigurationChange(driver, kDevice, 44100, nullptr), 0);
  // RequestDeviceConfigurationChange, from a rate set and from a format set.
  const Float64 rate = 88200.0;
  const AudioObjectPropertyAddress nsrt = Address(kAudioDevicePropertyNominalSampleRate);
  ASSERT_EQ((*driver)->SetPropertyData(driver, kDevice, 0, &nsrt, 0, nullptr, 8, &rate), 0);
  AudioStreamBasicDescription format{};
  format.mSampleRate = 192000.0;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat;
  format.mChannelsPerFrame = 8;
  format.mBitsPerChannel = 32;
  const AudioObjectPropertyAddress pft = Address(kAudioStreamPropertyPhysicalFormat);
  ASSERT_EQ((*driver)->SetPropertyData(driver, kOutputStream, 0, &pft, 0, nullptr, sizeof(format), &format), 0);
  EXPECT_EQ(host.CopyCalls(), 1);
  EXPECT_EQ(host.WrittenKeys().size(), 1u);
  EXPECT_EQ(host.Requests().size(), 2u);
  EXPECT_EQ(host.TotalCalls(), 4);
  EXPECT_EQ(host.CallsUnderALock(), 0);

  // The check sees a call made with a mutex held.
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&mutex);
  CFPropertyListRef value = nullptr;
  EXPECT_EQ(host.Ref()->CopyFromStorage(host.Ref(), CFSTR("sampleRate"), &value), 0);
  pthread_mutex_unlock(&mutex);
  if (value != nullptr) {
    CFRelease(value);
  }
  EXPECT_EQ(host.CallsUnderALock(), 1);
}

TEST(DriverEntry, HostIsNeverCalledWithAMutexHeld) {
  if (!ProbeCountsLocks()) {
    GTEST_SKIP() << "the sanitizer runtime owns the mutex calls, so this build cannot track them";
  }
  RUN_IN_FRESH_PROCESS(CheckHostCallsHoldNoLock());
}

// ---- The bundle without CFBundleCreate -----------------------------------------------

// Loaded behind CFBundle's back the driver cannot find its bundle, so it has no icon.
void CheckIconWithoutRegisteredBundle() {
  const std::string binary = std::string(BundlePath()) + "/Contents/MacOS/RingfoldAudio8";
  void *handle = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto factory = reinterpret_cast<FactoryFunction>(dlsym(handle, "Ringfold_Create"));
  ASSERT_NE(factory, nullptr);
  auto driver = static_cast<AudioServerPlugInDriverRef>(factory(nullptr, kAudioServerPlugInTypeUUID));
  ASSERT_NE(driver, nullptr);
  FakeHost host;
  ASSERT_EQ((*driver)->Initialize(driver, host.Ref()), 0);
  const Answer icon = GetProperty(driver, kDevice, Address(kAudioDevicePropertyIcon), 8);
  EXPECT_EQ(icon.status, kAudioHardwareUnknownPropertyError);
  EXPECT_TRUE(icon.Untouched());
}

TEST(DriverEntry, IconIsUnknownWhenTheBundleIsNotRegistered) {
  RUN_IN_FRESH_PROCESS(CheckIconWithoutRegisteredBundle());
}

}  // namespace
}  // namespace drivertest
