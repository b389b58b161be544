// The AudioServerPlugIn interface, for the stand-in build: the subset of
// Apple's <CoreAudio/AudioServerPlugIn.h> that a driver plug-in and its hosts
// use, written from the documented API with Apple's names, layouts and values.
#ifndef RINGFOLD_STANDIN_AUDIOSERVERPLUGIN_H
#define RINGFOLD_STANDIN_AUDIOSERVERPLUGIN_H

#include <sys/types.h>

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreFoundation/CoreFoundation.h>
#include <CoreFoundation/CFPlugInCOM.h>

#if !defined(__cplusplus)
#pragma GCC system_header  // typed enumerations, as in CoreAudioTypes.h
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The CFPlugIn type every driver bundle registers its factory for.
#define kAudioServerPlugInTypeUUID                                                                 \
  CFUUIDGetConstantUUIDWithBytes(NULL, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, \
                                 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB)

// The interface a host asks the plug-in's IUnknown for.
#define kAudioServerPlugInDriverInterfaceUUID                                                      \
  CFUUIDGetConstantUUIDWithBytes(NULL, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, \
                                 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17)

// The one plug-in object a driver publishes.
CF_ENUM(AudioObjectID) {
    // The value follows kAudioObjectUnknown (0), so the plug-in object's ID can never be mistaken
    // for "no object".
    kAudioObjectPlugInObject = 1
};

typedef UInt32 AudioServerPlugInCustomPropertyDataType;
// None is 0. The other two name a CFString or a CFPropertyList as the data's type.
CF_ENUM(AudioServerPlugInCustomPropertyDataType) {
  kAudioServerPlugInCustomPropertyDataTypeNone = 0,
  kAudioServerPlugInCustomPropertyDataTypeCFString = 'cfst',
  kAudioServerPlugInCustomPropertyDataTypeCFPropertyList = 'plst'
};

// Describes one custom selector: the type of the property's data and, separately, the type of its
// qualifier, both drawn from the values above.
struct AudioServerPlugInCustomPropertyInfo {
  AudioObjectPropertySelector mSelector;
  AudioServerPlugInCustomPropertyDataType mPropertyDataType;
  AudioServerPlugInCustomPropertyDataType mQualifierDataType;
};
typedef struct AudioServerPlugInCustomPropertyInfo AudioServerPlugInCustomPropertyInfo;

// Identifies one client of a device. CreateDevice, AddDeviceClient and RemoveDeviceClient each
// receive it by const pointer.
struct AudioServerPlugInClientInfo {
  UInt32 mClientID;
  pid_t mProcessID;
  Boolean mIsNativeEndian;
  CFStringRef mBundleID;
};
typedef struct AudioServerPlugInClientInfo AudioServerPlugInClientInfo;

// What the host tells every IO operation of one cycle: the time the cycle runs, the
// times its input and output belong to, and the host's and device's clock rates.
struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  UInt32 mNominalIOBufferFrameSize;
  AudioTimeStamp mCurrentTime;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  // An anonymous union, so both names refer to the same Float64. Writing one and reading the other
  // yields the same value.
  union {
    Float64 mMainHostTicksPerFrame;
    Float64 mMasterHostTicksPerFrame;  // the older name of the same value
  };
  Float64 mDeviceHostTicksPerFrame;
};
typedef struct AudioServerPlugInIOCycleInfo AudioServerPlugInIOCycleInfo;

// Properties a plug-in answers beyond those of AudioHardwareBase.h.
CF_ENUM(AudioObjectPropertySelector) {
  kAudioObjectPropertyCustomPropertyInfoList = 'cust'
};
CF_ENUM(AudioObjectPropertySelector) {
  kAudioPlugInPropertyResourceBundle = 'rsrc'
};
CF_ENUM(AudioObjectPropertySelector) {
  // These selectors share AudioObjectPropertySelector with the lists in AudioHardwareBase.h, so
  // their codes must not repeat any code there or a lookup would be ambiguous.
  kAudioDevicePropertyZeroTimeStampPeriod = 'ring',
  kAudioDevicePropertyClockAlgorithm = 'clok',
  kAudioDevicePropertyClockIsStable = 'cstb'
};

// The two-argument CF_ENUM form. In C++ this makes a real enum type with a UInt32 base; in C, per
// CFBase.h, the name becomes a UInt32 typedef beside an unnamed enum.
typedef CF_ENUM(UInt32, AudioDeviceClockAlgorithmSelector) {
  kAudioDeviceClockAlgorithmRaw = 'raww',
  kAudioDeviceClockAlgorithmSimpleIIR = 'iirf',
  kAudioDeviceClockAlgorithm12PtMovingWindowAverage = 'mavg'
};

// The stages of an IO cycle, in the order a host runs them.
CF_ENUM(UInt32) {
  // These are the operation IDs taken by WillDoIOOperation, BeginIOOperation, DoIOOperation and
  // EndIOOperation at the end of the driver table.
  kAudioServerPlugInIOOperationThread = 'thrd',
  kAudioServerPlugInIOOperationCycle = 'cycl',
  kAudioServerPlugInIOOperationReadInput = 'read',
  kAudioServerPlugInIOOperationConvertInput = 'cinp',
  kAudioServerPlugInIOOperationProcessInput = 'pinp',
  kAudioServerPlugInIOOperationProcessOutput = 'pout',
  kAudioServerPlugInIOOperationMixOutput = 'mixo',
  kAudioServerPlugInIOOperationProcessMix = 'pmix',
  kAudioServerPlugInIOOperationConvertMix = 'cmix',
  kAudioServerPlugInIOOperationWriteMix = 'rite'
};

typedef struct AudioServerPlugInHostInterface AudioServerPlugInHostInterface;
// The pointer is to a const table, so the plug-in can call through the host's entries but cannot
// replace them.
typedef const AudioServerPlugInHostInterface *AudioServerPlugInHostRef;

// What the host offers the plug-in. Every call takes the host reference first.
struct AudioServerPlugInHostInterface {
  // inAddresses points to an array of inNumberAddresses entries, all belonging to the object
  // inObjectID.
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef inHost, AudioObjectID inObjectID,
                                UInt32 inNumberAddresses,
                                const AudioObjectPropertyAddress *inAddresses);
  OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey,
                              CFPropertyListRef *outData);
  OSStatus (*WriteToStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey,
                             CFPropertyListRef inData);
  OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey);
  // The device, action and info arguments match those of the driver's
  // PerformDeviceConfigurationChange and AbortDeviceConfigurationChange.
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef inHost,
                                               AudioObjectID inDeviceObjectID,
                                               UInt64 inChangeAction, void *inChangeInfo);
};

typedef struct AudioServerPlugInDriverInterface AudioServerPlugInDriverInterface;
// A pointer to a pointer to the table, as in CFPlugIn COM objects: the object's first word points
// at the functions. Every call therefore has the form (*ref)->Entry(ref, ...).
typedef AudioServerPlugInDriverInterface **AudioServerPlugInDriverRef;

// The plug-in's function table: an IUnknown followed by the driver entries.
struct AudioServerPlugInDriverInterface {
  // Member order is the binary layout that callers index into, so no entry may be moved, removed
  // or inserted before another.
  void *_reserved;

  // The three IUnknown entries take a plain void pointer rather than AudioServerPlugInDriverRef,
  // since IUnknown is declared without knowing the concrete interface.
  HRESULT (*QueryInterface)(void *inDriver, REFIID inUUID, LPVOID *outInterface);
  ULONG (*AddRef)(void *inDriver);
  ULONG (*Release)(void *inDriver);

  // This is where the plug-in receives the host's function table.
  OSStatus (*Initialize)(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost);
  // On success, the new device's ID comes back through outDeviceObjectID.
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef inDriver, CFDictionaryRef inDescription,
                           const AudioServerPlugInClientInfo *inClientInfo,
                           AudioObjectID *outDeviceObjectID);
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID);
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                              const AudioServerPlugInClientInfo *inClientInfo);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef inDriver,
                                 AudioObjectID inDeviceObjectID,
                                 const AudioServerPlugInClientInfo *inClientInfo);
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver,
                                               AudioObjectID inDeviceObjectID,
                                               UInt64 inChangeAction, void *inChangeInfo);
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver,
                                             AudioObjectID inDeviceObjectID,
                                             UInt64 inChangeAction, void *inChangeInfo);

  // Returns Boolean rather than OSStatus, so the only answer it can give about an address it
  // cannot handle is false.
  Boolean (*HasProperty)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                         pid_t inClientProcessID, const AudioObjectPropertyAddress *inAddress);
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                 pid_t inClientProcessID,
                                 const AudioObjectPropertyAddress *inAddress,
                                 Boolean *outIsSettable);
  // Reports through outDataSize how many bytes GetPropertyData will need. The qualifier is an
  // optional pointer-and-size pair passed the same way to every data call.
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                  pid_t inClientProcessID,
                                  const AudioObjectPropertyAddress *inAddress,
                                  UInt32 inQualifierDataSize, const void *inQualifierData,
                                  UInt32 *outDataSize);
  // inDataSize is the capacity of outData, and outDataSize receives the number of bytes actually
  // written.
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                              pid_t inClientProcessID, const AudioObjectPropertyAddress *inAddress,
                              UInt32 inQualifierDataSize, const void *inQualifierData,
                              UInt32 inDataSize, UInt32 *outDataSize, void *outData);
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                              pid_t inClientProcessID, const AudioObjectPropertyAddress *inAddress,
                              UInt32 inQualifierDataSize, const void *inQualifierData,
                              UInt32 inDataSize, const void *inData);

  OSStatus (*StartIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                      UInt32 inClientID);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                     UInt32 inClientID);
  // Returns a sample time, the matching host time and a seed, all through out parameters.
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                               UInt32 inClientID, Float64 *outSampleTime, UInt64 *outHostTime,
                               UInt64 *outSeed);
  // Answers two things separately: whether the operation will run at all, and whether it will run
  // in place.
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef inDriver,
                                AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                UInt32 inOperationID, Boolean *outWillDo,
                                Boolean *outWillDoInPlace);
  // Begin and EndIOOperation take the same device, client, operation, frame size and cycle info,
  // and bracket the per-stream DoIOOperation calls.
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef inDriver,
                               AudioObjectID inDeviceObjectID, UInt32 inClientID,
                               UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo *inIOCycleInfo);
  // Unlike the bracketing calls, this one also names a stream and receives the main and secondary
  // buffers as untyped pointers.
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                            AudioObjectID inStreamObjectID, UInt32 inClientID,
                            UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                            const AudioServerPlugInIOCycleInfo *inIOCycleInfo,
                            void *ioMainBuffer, void *ioSecondaryBuffer);
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                             UInt32 inClientID, UInt32 inOperationID,
                             UInt32 inIOBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo *inIOCycleInfo);
};

#ifdef __cplusplus
}
#endif

#endif
