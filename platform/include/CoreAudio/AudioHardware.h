// Core Audio's hardware interface for the stand-in build: the system object,
// the property functions, aggregate devices and IOProcs, with Apple's names,
// signatures and constant values. On Linux a simulated audio system answers
// these calls (platform/coreaudio); on macOS the real framework does.
#ifndef RINGFOLD_STANDIN_AUDIOHARDWARE_H
#define RINGFOLD_STANDIN_AUDIOHARDWARE_H

#include <CoreAudio/AudioHardwareBase.h>

#if !defined(__cplusplus)
#pragma GCC system_header  // typed enumerations, as in CoreAudioTypes.h
#endif
#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

// The same declaration as the dispatch library's; repeating an identical
// typedef is allowed, so a later <dispatch/dispatch.h> does not conflict.
typedef struct dispatch_queue_s *dispatch_queue_t;

// Fixed ID of the system object, the target for the system-wide property selectors below.
CF_ENUM(int) {
    kAudioObjectSystemObject = 1,
};

// Each four-character literal is an int whose characters are packed with the first in the highest
// byte under GCC and Clang, which is how these class IDs and the selectors below get their values.
CF_ENUM(AudioClassID) {
    kAudioSystemObjectClassID = 'asys',
    kAudioAggregateDeviceClassID = 'aagg',
    kAudioSubDeviceClassID = 'asub',
    kAudioProcessClassID = 'clnt',
};

// Properties of the system object.
CF_ENUM(AudioObjectPropertySelector) {
    // The two translate selectors take the value to look up as qualifier data and answer with an
    // object ID; the list selectors answer with arrays of object IDs.
    kAudioHardwarePropertyDevices = 'dev#',
    kAudioHardwarePropertyDefaultInputDevice = 'dIn ',
    kAudioHardwarePropertyDefaultOutputDevice = 'dOut',
    kAudioHardwarePropertyDefaultSystemOutputDevice = 'sOut',
    kAudioHardwarePropertyTranslateUIDToDevice = 'uidd',
    kAudioHardwarePropertyPlugInList = 'plg#',
    kAudioHardwarePropertyProcessObjectList = 'prs#',
    kAudioHardwarePropertyTranslatePIDToProcessObject = 'id2p',
    kAudioHardwarePropertyServiceRestarted = 'srst',
};

// Properties of device objects that only the hardware interface knows.
CF_ENUM(AudioObjectPropertySelector) {
    // Selector values can repeat across these enumerations: kAudioDevicePropertyClockDevice and
    // kAudioAggregateDevicePropertyClockDevice are both 'apcd', so one switch over selectors
    // cannot list both.
    kAudioDevicePropertyPlugIn = 'plug',
    kAudioDevicePropertyDeviceHasChanged = 'diff',
    kAudioDevicePropertyDeviceIsRunningSomewhere = 'gone',
    kAudioDeviceProcessorOverload = 'over',
    kAudioDevicePropertyIOStoppedAbnormally = 'stpd',
    kAudioDevicePropertyHogMode = 'oink',
    kAudioDevicePropertyBufferFrameSize = 'fsiz',
    kAudioDevicePropertyBufferFrameSizeRange = 'fsz#',
    kAudioDevicePropertyUsesVariableBufferFrameSizes = 'vfsz',
    kAudioDevicePropertyIOCycleUsage = 'ncyc',
    kAudioDevicePropertyStreamConfiguration = 'slay',
    kAudioDevicePropertyIOProcStreamUsage = 'suse',
    kAudioDevicePropertyActualSampleRate = 'asrt',
    kAudioDevicePropertyClockDevice = 'apcd',
};

// Properties of aggregate devices.
CF_ENUM(AudioObjectPropertySelector) {
    // The Master name is an alias equal to the Main selector, so either spelling addresses the
    // same property.
    kAudioAggregateDevicePropertyFullSubDeviceList = 'grup',
    kAudioAggregateDevicePropertyActiveSubDeviceList = 'agrp',
    kAudioAggregateDevicePropertyComposition = 'acom',
    kAudioAggregateDevicePropertyMainSubDevice = 'amst',
    kAudioAggregateDevicePropertyMasterSubDevice = kAudioAggregateDevicePropertyMainSubDevice,
    kAudioAggregateDevicePropertyClockDevice = 'apcd',
};

// Properties of process objects.
CF_ENUM(AudioObjectPropertySelector) {
    // These selectors apply to objects of kAudioProcessClassID, not to devices or the system
    // object.
    kAudioProcessPropertyPID = 'ppid',
    kAudioProcessPropertyBundleID = 'pbid',
    kAudioProcessPropertyDevices = 'pdv#',
    kAudioProcessPropertyIsRunning = 'pir?',
    kAudioProcessPropertyIsRunningInput = 'piri',
    kAudioProcessPropertyIsRunningOutput = 'piro',
};

// Keys of an aggregate device's composition dictionary.
#define kAudioAggregateDeviceUIDKey "uid"
// These keys are plain C string literals, not CFStrings, so they must be turned into CFStrings
// (for example with CFSTR) before they are used as keys in the description dictionary.
#define kAudioAggregateDeviceNameKey "name"
#define kAudioAggregateDeviceSubDeviceListKey "subdevices"
// The main sub-device key is spelled "master", and the Master macro below expands to the same
// string.
#define kAudioAggregateDeviceMainSubDeviceKey "master"
#define kAudioAggregateDeviceMasterSubDeviceKey kAudioAggregateDeviceMainSubDeviceKey
#define kAudioAggregateDeviceClockDeviceKey "clock"
// The private and stacked keys sit next to the others at the top level of the composition
// dictionary.
#define kAudioAggregateDeviceIsPrivateKey "private"
#define kAudioAggregateDeviceIsStackedKey "stacked"

// Keys of a sub-device dictionary inside a composition.
#define kAudioSubDeviceUIDKey "uid"
// "uid" and "name" also appear among the aggregate keys; they do not clash because each sub-device
// has its own dictionary.
#define kAudioSubDeviceNameKey "name"
#define kAudioSubDeviceInputChannelsKey "channels-in"
#define kAudioSubDeviceOutputChannelsKey "channels-out"
#define kAudioSubDeviceExtraInputLatencyKey "latency-in"
#define kAudioSubDeviceExtraOutputLatencyKey "latency-out"
#define kAudioSubDeviceDriftCompensationKey "drift"
// This key contains a space, so it must be spelled exactly as written.
#define kAudioSubDeviceDriftCompensationQualityKey "drift quality"

// Pointers are never NULL unless marked _Nullable.
CF_ASSUME_NONNULL_BEGIN

typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID inDevice, const AudioTimeStamp *inNow,
                                      const AudioBufferList *inInputData,
                                      const AudioTimeStamp *inInputTime,
                                      AudioBufferList *outOutputData,
                                      const AudioTimeStamp *inOutputTime, void *_Nullable inClientData);

// The block form drops the device ID and client data; the block captures whatever context it needs
// instead.
typedef void (^AudioDeviceIOBlock)(const AudioTimeStamp *inNow, const AudioBufferList *inInputData,
                                   const AudioTimeStamp *inInputTime,
                                   AudioBufferList *outOutputData,
                                   const AudioTimeStamp *inOutputTime);

// An IOProcID has the IOProc's function-pointer type, so the value the create functions return is
// stored, compared and passed back as it is.
typedef AudioDeviceIOProc AudioDeviceIOProcID;

// One call can report several changed properties at once: inAddresses holds inNumberAddresses
// entries.
typedef OSStatus (*AudioObjectPropertyListenerProc)(AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                                    const AudioObjectPropertyAddress *inAddresses,
                                                    void *_Nullable inClientData);

// Like the IO block, the listener block gets no object ID or client data.
typedef void (^AudioObjectPropertyListenerBlock)(UInt32 inNumberAddresses,
                                                 const AudioObjectPropertyAddress *inAddresses);

OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress,
                                        AudioObjectPropertyListenerProc inListener, void *_Nullable inClientData);

// Removal takes the same object, address, proc and client data that were passed when the listener
// was added.
OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID,
                                           const AudioObjectPropertyAddress *inAddress,
                                           AudioObjectPropertyListenerProc inListener, void *_Nullable inClientData);

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID,
                                             const AudioObjectPropertyAddress *inAddress,
                                             dispatch_queue_t _Nullable inDispatchQueue,
                                             AudioObjectPropertyListenerBlock inListener);

// Removing a block listener repeats the queue and the block that were passed when it was added.
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID inObjectID,
                                                const AudioObjectPropertyAddress *inAddress,
                                                dispatch_queue_t _Nullable inDispatchQueue,
                                                AudioObjectPropertyListenerBlock inListener);

// Returns a Boolean instead of an OSStatus, so any failure shows up only as false.
Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress *inAddress);

OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID,
                                       const AudioObjectPropertyAddress *inAddress,
                                       Boolean *outIsSettable);

// Qualifier data is nullable; pass zero size and null when the property takes none.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                        const AudioObjectPropertyAddress *inAddress,
                                        UInt32 inQualifierDataSize, const void *_Nullable inQualifierData,
                                        UInt32 *outDataSize);

// ioDataSize carries the buffer's capacity in and the number of bytes written out; the size call
// above gives the capacity to allocate.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress *inAddress,
                                    UInt32 inQualifierDataSize, const void *_Nullable inQualifierData,
                                    UInt32 *ioDataSize, void *outData);

OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress *inAddress,
                                    UInt32 inQualifierDataSize, const void *_Nullable inQualifierData,
                                    UInt32 inDataSize, const void *inData);

// The description is a dictionary keyed by the aggregate and sub-device keys above.
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID *outDeviceID);

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID);

// outIOProcID itself must not be null, but the ID written through it may be.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void *_Nullable inClientData,
                                   AudioDeviceIOProcID _Nullable *_Nonnull outIOProcID);

// Unlike AudioDeviceCreateIOProcID, the out parameter comes first here, and the dispatch queue may
// be null.
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID _Nullable *_Nonnull outIOProcID, AudioObjectID inDevice,
                                            dispatch_queue_t _Nullable inDispatchQueue,
                                            AudioDeviceIOBlock inIOBlock);

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);

// The proc ID is nullable here, unlike in AudioDeviceDestroyIOProcID.
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID _Nullable inProcID);

// Takes the same nullable ID as AudioDeviceStart, so each stop can be paired with a start.
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID _Nullable inProcID);

CF_ASSUME_NONNULL_END

#ifdef __cplusplus
}
#endif

#endif
