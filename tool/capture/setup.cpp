// Set-up of the capture command, on the main thread: stop handlers, operands,
// device preparation, header line, capture context, writer thread, listeners
// for the device's end and for changes of its rate and input format, IO block,
// start.
#include "capture/capture.h"
#include "devices.h"
#include "output.h"

#include <Block.h>
#include <CoreFoundation/CoreFoundation.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

// Why the capture ends, set once by whoever sees it first: a stop handler, a
// property listener or the writer thread. Lock-free, so a signal handler may set it.
std::atomic<int> gEnd{kCaptureRunning};
static_assert(std::atomic<int>::is_always_lock_free, "the stop handler sets gEnd");

void endCapture(CaptureEnd reason) {
  int running = kCaptureRunning;
  gEnd.compare_exchange_strong(running, reason, std::memory_order_acq_rel);
}

// Only marks the end: the writer thread (or set-up, until the writer runs)
// ends the process where standard output holds whole frames.
void stopHandler(int) {
  endCapture(kCaptureStopped);
}

// The signals that stop a capture: SIGHUP too, so that a capture whose
// terminal or connection goes away ends as one stopped by hand does.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};

// First of all, so that no stop is lost: handlers, also for a signal that
// arrived ignored (a background job of a non-interactive shell starts with
// SIGINT ignored); interrupted system calls resume. Then the signals are held
// back on the main thread, so that every thread started from here on (the
// platform's, the writer, the device's IO thread) holds them back too, and a
// thread of their own takes them with sigwait as they come. The handler stays
// for a thread that someone else started with the signals let through.
// SIGXFSZ is ignored: a write past the file-size limit then fails with EFBIG,
// and the writer ends the capture with whole frames and its line.
void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = stopHandler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : kStopSignals) sigaction(sig, &action, nullptr);
  signal(SIGXFSZ, SIG_IGN);
  static sigset_t stops;
  sigemptyset(&stops);
  for (int sig : kStopSignals) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::thread([] {
    for (;;) {
      int sig = 0;
      if (sigwait(&stops, &sig) == 0) endCapture(kCaptureStopped);
    }
  }).detach();
}

// A checkpoint of set-up, on the main thread: a stop that came in (or waits
// for the signal thread) ends the capture now, before the device runs.
void endIfStopped() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP})  // SIGPIPE: only a write of ours raises one that counts
    if (sigismember(&pending, sig) == 1) _exit(0);
  if (gEnd.load(std::memory_order_acquire) == kCaptureStopped) _exit(0);  // an end of the device's has its line
}

std::string errorObject(std::string_view message) {
  JsonObject object;
  addText(object, "error", message);
  return finish(object);
}

[[noreturn]] void captureFailure(std::string_view message) {
  endIfStopped();  // a stop during a failing step still ends with status 0
  stderrLine(errorObject(message));
  std::exit(1);
}

// The failure line of an end with status 1; empty for an end with status 0.
std::string_view endMessage(CaptureEnd reason) {
  switch (reason) {
    case kCaptureDeviceGone:
      return kCaptureDeviceGoneMessage;
    case kCaptureServiceRestarted:
      return kCaptureServiceRestartedMessage;
    case kCaptureOutputFailed:
      return kCaptureOutputFailedMessage;
    case kCaptureRateChanged:
      return kCaptureRateChangedMessage;
    case kCaptureFormatChanged:
      return kCaptureFormatChangedMessage;
    default:
      return {};
  }
}

// The writer thread ends the process (or the watch below, should the writer
// not get there): _exit, because the device's IO thread and the platform's own
// threads still run and nothing needs tearing down. The first to get here
// ends it; a second waits for that.
[[noreturn]] void finishCapture(CaptureEnd reason) {
  static std::atomic<bool> finishing{false};
  if (finishing.exchange(true, std::memory_order_acq_rel))
    for (;;) pause();
  const std::string_view message = endMessage(reason);
  if (message.empty()) _exit(0);
  stderrLine(errorObject(message));
  _exit(1);
}

// Ends the process once the capture has been ending for longer than the
// writer may take (the drain and a frame's completion, and some to spare), in
// case a write waits after all (another writer filled the pipe after poll,
// a terminal, whose room poll reports but doesn't promise).
void watchTheEnd() {
  std::thread([] {
    while (gEnd.load(std::memory_order_acquire) == kCaptureRunning)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(kCaptureDrainTime + kCaptureFrameTime + std::chrono::milliseconds(150));
    finishCapture(static_cast<CaptureEnd>(gEnd.load(std::memory_order_acquire)));
  }).detach();
}

bool deviceAlive(AudioObjectID device) {
  const AudioObjectPropertyAddress alive = prop(kAudioDevicePropertyDeviceIsAlive);
  UInt32 value = 1;
  // A device that can't answer any more is gone as well.
  return readScalar(device, alive, value) == noErr && value != 0;
}

// The end of the device (unplugged, removed) and of the audio service: the
// IOProc is gone then, and nothing would arrive any more.
void listenForTheEnd(AudioObjectID device) {
  const AudioObjectPropertyAddress alive = prop(kAudioDevicePropertyDeviceIsAlive);
  AudioObjectAddPropertyListenerBlock(device, &alive, nullptr, ^(UInt32, const AudioObjectPropertyAddress *) {
    if (!deviceAlive(device)) endCapture(kCaptureDeviceGone);
  });
  const AudioObjectPropertyAddress restarted = prop(kAudioHardwarePropertyServiceRestarted);
  AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &restarted, nullptr,
                                      ^(UInt32, const AudioObjectPropertyAddress *) {
                                        endCapture(kCaptureServiceRestarted);
                                      });
  // Gone before the listener was there.
  if (!deviceAlive(device)) endCapture(kCaptureDeviceGone);
}

}  // namespace

void captureCommand() {
  std::optional<std::string_view> frames;
  if (args.size() > 4) frames = args[4];
  runCapture(args[2], captureChannelsOperand(args[3]), captureFramesOperand(frames));
}

void runCapture(const std::string &deviceText, std::int64_t wantCh, std::uint32_t frames) {
  installStopHandlers();

  const std::optional<AudioObjectID> found = findDevice(deviceText);
  if (!found) captureFailure(kDeviceNotFound);
  const AudioObjectID device = *found;

  endIfStopped();
  const std::int64_t deviceChannels = channelCount(device, kAudioObjectPropertyScopeInput);
  if (deviceChannels <= 0) captureFailure("device has no inputs");

  // The device may refuse the size or grant another; what it reports afterwards counts.
  const AudioObjectPropertyAddress frameSize =
      prop(kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeInput);
  AudioObjectSetPropertyData(device, &frameSize, 0, nullptr, sizeof(frames), &frames);
  UInt32 granted = 0;
  readScalar(device, frameSize, granted);

  // The rate and the input formats the header promises, which the device is
  // held to while the stream runs.
  auto promised = std::make_shared<const CaptureDeviceState>(readCaptureDeviceState(device));
  const Float64 rate = promised->rate.value_or(0.0);
  endIfStopped();

  const std::int64_t channels = std::max<std::int64_t>(std::min(deviceChannels, wantCh), 1);

  JsonObject header;
  addInteger(header, "rate", wholeRate(rate));
  addInteger(header, "channels", channels);
  addInteger(header, "deviceChannels", deviceChannels);
  addInteger(header, "frames", granted);
  stderrLine(finish(header));

  // Zero-filled, so a slot no cycle has written yet streams silence. Sized for
  // the largest cycle, so the IO block never allocates; never freed.
  auto *samples = static_cast<std::int16_t *>(
      std::calloc(static_cast<std::size_t>(channels), kCaptureFrameCap * sizeof(std::int16_t)));
  if (samples == nullptr) captureFailure("out of memory");
  // The IO block hands each cycle to the writer thread through the ring, so
  // it never waits on standard output, which stays as it came (blocking).
  CaptureRing *ring = CaptureRing::create(captureRingBytes(rate, channels, granted));
  if (ring == nullptr) captureFailure("out of memory");

  auto context = std::make_shared<CaptureContext>();
  context->frameCap = kCaptureFrameCap;
  context->channels = channels;
  context->samples = samples;
  // Read here, before the IOProc exists: the IO thread only reads the field.
  context->variant = captureVariantOfMachine();
  context->ring = ring;

  const std::size_t frameBytes = static_cast<std::size_t>(channels) * sizeof(std::int16_t);
  std::thread([ring, frameBytes] { finishCapture(drainCaptureRing(*ring, STDOUT_FILENO, frameBytes, gEnd)); }).detach();
  watchTheEnd();

  listenForTheEnd(device);
  followCaptureDevice(device, std::move(promised), endCapture);

  AudioDeviceIOProcID procID = nullptr;
  AudioDeviceIOBlock block = makeCaptureBlock(std::move(context));
  const OSStatus created = AudioDeviceCreateIOProcIDWithBlock(&procID, device, nullptr, block);
  Block_release(block);  // the platform keeps its own copy
  if (created != noErr || procID == nullptr) {
    JsonObject line;
    addText(line, "error", withStatus("create IOProc failed", created));
    stderrLine(finish(line));
    std::exit(1);
  }

  if (AudioDeviceStart(device, procID) != noErr) captureFailure("AudioDeviceStart failed");

  // The writer thread sees a stop within a few milliseconds and ends the process.
  CFRunLoopRun();
  std::exit(0);
}
