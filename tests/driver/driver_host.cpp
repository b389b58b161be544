#include "driver_host.h"
#include "realtime_probe.h"

#include <standin/host_clock.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace drivertest {

// ---- FakeHost ------------------------------------------------------------------

FakeHost::FakeHost()
    : block_{.interface = {.PropertiesChanged = PropertiesChanged,
                           .CopyFromStorage = CopyFromStorage,
                           .WriteToStorage = WriteToStorage,
                           .DeleteFromStorage = DeleteFromStorage,
                           .RequestDeviceConfigurationChange = RequestDeviceConfigurationChange},
             .owner = this},
      storage_(
          CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks)) {}

// storage_ is owned by FakeHost, whether created in the constructor or replaced in PersistTo, so
// it is released here.
FakeHost::~FakeHost() {
  CFRelease(storage_);
}

// The host ref handed to the driver is the address of block_, which begins with the interface
// table. Casting it back to Block recovers the owner.
FakeHost *FakeHost::Owner(AudioServerPlugInHostRef host) {
  return reinterpret_cast<const Block *>(host)->owner;
}

// Every callback passes through here. A lock count that is not zero means the driver called back
// into the host while holding one of its own locks.
FakeHost *FakeHost::Enter(AudioServerPlugInHostRef host) {
  FakeHost *self = Owner(host);
  // Checked before this host takes its own mutex.
  if (LocksHeldByThisThread() != 0) {
    self->callsUnderALock_++;
  }
  self->totalCalls_++;
  return self;
}

// Seeds storage for a test. Unlike WriteToStorage, it records no key and does not save to the
// file.
void FakeHost::Store(CFStringRef key, CFPropertyListRef value) {
  std::lock_guard<std::mutex> lock(mutex_);
  CFDictionarySetValue(storage_, key, value);
}

// The reference is not retained for the caller, so it is valid only while storage still holds that
// value.
CFPropertyListRef FakeHost::Stored(CFStringRef key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return CFDictionaryGetValue(storage_, key);
}

// Returns nullopt when the key is absent or its value is not a number. A number of another type is
// still converted, but it is recorded as a failure.
std::optional<Float64> FakeHost::StoredRate() const {
  CFPropertyListRef value = Stored(CFSTR("sampleRate"));
  if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID()) {
    return std::nullopt;
  }
  // The driver must store a Float64 number, not any number.
  if (CFNumberGetType(static_cast<CFNumberRef>(value)) != kCFNumberFloat64Type) {
    ADD_FAILURE() << "sampleRate stored with number type " << CFNumberGetType(static_cast<CFNumberRef>(value));
  }
  Float64 rate = 0.0;
  CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberFloat64Type, &rate);
  return rate;
}

// Sets the file used for later saves and loads what is already in it. A missing file leaves
// storage as it is. Unreadable or non-dictionary contents fail the test and also leave storage
// unchanged.
void FakeHost::PersistTo(const std::string &path) {
  std::lock_guard<std::mutex> lock(mutex_);
  persistPath_ = path;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CFDataRef data =
      CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(bytes.data()), static_cast<CFIndex>(bytes.size()));
  CFPropertyListRef saved = CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
  CFRelease(data);
  if (saved == nullptr || CFGetTypeID(saved) != CFDictionaryGetTypeID()) {
    ADD_FAILURE() << "unreadable host storage in " << path;
    if (saved != nullptr) {
      CFRelease(saved);
    }
    return;
  }
  CFRelease(storage_);
  // The loaded plist is immutable, so a mutable copy takes its place and later writes can change
  // it.
  storage_ = CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(saved));
  CFRelease(saved);
}

// The caller must hold mutex_. The whole dictionary is rewritten as an XML plist, truncating the
// file. With no path set, storage stays in memory only.
void FakeHost::SaveLocked() const {
  if (persistPath_.empty()) {
    return;
  }
  CFDataRef data = CFPropertyListCreateData(nullptr, storage_, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
  ASSERT_NE(data, nullptr);
  std::ofstream out(persistPath_, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(CFDataGetBytePtr(data)), CFDataGetLength(data));
  CFRelease(data);
}

// Returns a copy taken under the lock, so callers can iterate over it while the driver keeps
// adding requests.
std::vector<ConfigurationRequest> FakeHost::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// With no action given, no request may have been made. With an action, there must be exactly one
// request, for kDevice, with that action and null info.
void FakeHost::ExpectOnlyRequest(std::optional<UInt64> action) const {
  const std::vector<ConfigurationRequest> requests = Requests();
  if (!action) {
    EXPECT_TRUE(requests.empty());
    return;
  }
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], (ConfigurationRequest{kDevice, *action, nullptr}));
}

std::vector<std::string> FakeHost::WrittenKeys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writtenKeys_;
}

int FakeHost::CopyCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return copyCalls_;
}

// Clears only the records. Storage, the statuses a test sets, and the call counters are kept.
void FakeHost::ClearRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  writtenKeys_.clear();
  changes_.clear();
  copyCalls_ = 0;
}

// Each call is recorded as one PropertyChange listing its selectors in order. Every address must
// use the global scope and the main element.
OSStatus FakeHost::PropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                     const AudioObjectPropertyAddress *addresses) {
  FakeHost *self = Enter(host);
  PropertyChange change{object, {}};
  for (UInt32 i = 0; i < count; ++i) {
    EXPECT_EQ(addresses[i].mScope, UInt32{kAudioObjectPropertyScopeGlobal});
    EXPECT_EQ(addresses[i].mElement, UInt32{kAudioObjectPropertyElementMain});
    change.selectors.push_back(addresses[i].mSelector);
  }
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->changes_.push_back(change);
  return 0;
}

std::vector<PropertyChange> FakeHost::Changes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return changes_;
}

// The call is counted even when copyStatus makes it fail. A key that is absent still returns 0,
// with a null outData.
OSStatus FakeHost::CopyFromStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef *outData) {
  FakeHost *self = Enter(host);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->copyCalls_++;
  if (self->copyStatus != 0) {
    return self->copyStatus;
  }
  CFPropertyListRef value = CFDictionaryGetValue(self->storage_, key);
  // Copy rule: the driver owns what it receives.
  *outData = value != nullptr ? CFRetain(value) : nullptr;
  return 0;
}

OSStatus FakeHost::WriteToStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data) {
  FakeHost *self = Enter(host);
  std::lock_guard<std::mutex> lock(self->mutex_);
  // The key is recorded before the status check, so WrittenKeys also shows writes that failed.
  self->writtenKeys_.push_back(Text(key));
  if (self->writeStatus != 0) {
    return self->writeStatus;
  }
  CFDictionarySetValue(self->storage_, key, data);
  self->SaveLocked();
  return 0;
}

// Any call fails the test, but the driver still gets success back.
OSStatus FakeHost::DeleteFromStorage(AudioServerPlugInHostRef host, CFStringRef) {
  Enter(host);
  ADD_FAILURE() << "the driver never deletes from storage";
  return 0;
}

// The request is only recorded, even when requestStatus is non-zero. The test, or Reset, then
// decides whether to perform it or abort it.
OSStatus FakeHost::RequestDeviceConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device, UInt64 action,
                                                    void *info) {
  FakeHost *self = Enter(host);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->requests_.push_back({device, action, info});
  return self->requestStatus;
}

// ---- Child processes ----------------------------------------------------------

void ExitWithResults(const ::testing::TestPartResultArray &results) {
  // Used by child processes: each failed result is printed as file:line: message on stderr, and
  // the exit status is 1 if any failed and 0 otherwise, so the parent reads the outcome from the
  // status.
  int failures = 0;
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult &result = results.GetTestPartResult(i);
    if (result.failed()) {
      ++failures;
      std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?", result.line_number(),
                   result.message());
    }
  }
  std::exit(failures == 0 ? 0 : 1);
}

// ---- Loading ----------------------------------------------------------------------

const char *BundlePath() {
  return RINGFOLD_DRIVER_BUNDLE;
}

std::string Text(CFStringRef string) {
  return testsupport::Text(string);
}

// Prints a four-character code high byte first, inside quotes. For example, 0x41424344 gives
// 'ABCD'.
std::string FourCC(UInt32 code) {
  std::string text = "'";
  for (int shift = 24; shift >= 0; shift -= 8) {
    text += static_cast<char>((code >> shift) & 0xFF);
  }
  return text + "'";
}

// A failure is recorded as non-fatal and false is returned, so the caller can ASSERT on the
// result.
bool LoadBundle(LoadedBundle *out) {
  std::string error;
  if (!testsupport::FindDriverFactory(BundlePath(), out, &error)) {
    ADD_FAILURE() << error;
    return false;
  }
  return true;
}

AudioServerPlugInDriverRef OpenDriver() {
  std::string error;
  AudioServerPlugInDriverRef driver = testsupport::LoadDriver(BundlePath(), &error);
  if (driver == nullptr) {
    ADD_FAILURE() << error;
  }
  return driver;
}

const SharedDriver &Shared() {
  static const SharedDriver shared = [] {
    StandInHostClockSetTimebase(1, 1);
    StandInHostClockSet(1'000'000'000);
    auto *host = new FakeHost();  // lives as long as the driver: the whole process
    AudioServerPlugInDriverRef ref = OpenDriver();
    if (ref == nullptr) {
      std::fprintf(stderr, "cannot open the driver bundle at %s\n", BundlePath());
      std::abort();
    }
    const OSStatus status = (*ref)->Initialize(ref, host->Ref());
    if (status != 0) {
      std::fprintf(stderr, "Initialize failed: %d\n", static_cast<int>(status));
      std::abort();
    }
    return SharedDriver{ref, host};
  }();
  return shared;
}

void SharedDriver::Reset() const {
  host->copyStatus = 0;
  host->writeStatus = 0;
  host->requestStatus = 0;
  // Stops IO until StopIO returns a non-zero status, so every start a test left running is undone.
  while ((*ref)->StopIO(ref, kDevice, 0) == 0) {
  }
  // The rate change recomputes the clock factor from the timebase set here.
  StandInHostClockSetTimebase(1, 1);
  StandInHostClockSet(1'000'000'000);
  // Requests the test left outstanding are aborted, as a host does with changes
  // it will not perform, so that the next rate set starts from 48000 alone.
  for (const ConfigurationRequest &request : host->Requests()) {
    ASSERT_EQ((*ref)->AbortDeviceConfigurationChange(ref, request.device, request.action, request.info), 0);
  }
  // Performed directly, without a request, so the rate is back at 48000.
  ASSERT_EQ((*ref)->PerformDeviceConfigurationChange(ref, kDevice, 48000, nullptr), 0);
  // Both streams active, as at load.
  const UInt32 active = 1;
  for (AudioObjectID stream : {kInputStream, kOutputStream}) {
    const AudioObjectPropertyAddress sact{kAudioStreamPropertyIsActive, kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMain};
    ASSERT_EQ((*ref)->SetPropertyData(ref, stream, 0, &sact, 0, nullptr, sizeof(active), &active), 0);
  }
  // Done last, so the calls Reset itself caused are not seen by the next test.
  host->ClearRecords();
}

// True when every byte still holds kSentinel, meaning the driver wrote nothing. An empty buffer
// also counts as untouched.
bool Answer::Untouched() const {
  for (unsigned char byte : bytes) {
    if (byte != kSentinel) {
      return false;
    }
  }
  return true;
}

Answer GetProperty(AudioServerPlugInDriverRef driver, AudioObjectID object, const AudioObjectPropertyAddress &address,
                   UInt32 bufferSize, UInt32 qualifierSize, const void *qualifier) {
  Answer answer;
  // The buffer and the size are both filled with the sentinel first, so an unset size or unwritten
  // bytes show up in the answer. The client ID passed is 0.
  answer.bytes.assign(bufferSize, kSentinel);
  std::memset(&answer.size, kSentinel, sizeof(answer.size));
  // A zero-sized buffer still needs a valid pointer.
  unsigned char spare = kSentinel;
  void *buffer = bufferSize == 0 ? &spare : answer.bytes.data();
  answer.status = (*driver)->GetPropertyData(driver, object, 0, &address, qualifierSize, qualifier, bufferSize,
                                             &answer.size, buffer);
  EXPECT_EQ(spare, kSentinel) << "a zero-sized buffer was written";
  return answer;
}

// Reads 8 bytes. A failure is non-fatal, and the value returned would then be the sentinel bytes
// read as a Float64.
Float64 NominalRate(AudioServerPlugInDriverRef driver) {
  const Answer answer = GetProperty(driver, kDevice, Address(kAudioDevicePropertyNominalSampleRate), 8);
  EXPECT_EQ(answer.status, 0);
  return answer.As<Float64>();
}

// The element is always the main one.
AudioObjectPropertyAddress Address(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  return AudioObjectPropertyAddress{selector, scope, kAudioObjectPropertyElementMain};
}

}  // namespace drivertest
