// The object model shared by Core Audio's hardware interface and its
// AudioServerPlugIn interface, for the stand-in build: object IDs, property
// addresses, classes, selectors, scopes and error codes with Apple's values.
#ifndef RINGFOLD_STANDIN_AUDIOHARDWAREBASE_H
#define RINGFOLD_STANDIN_AUDIOHARDWAREBASE_H

#include <CoreAudio/CoreAudioTypes.h>

#if !defined(__cplusplus)
#pragma GCC system_header  // typed enumerations, as in CoreAudioTypes.h
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef UInt32 AudioObjectID;
typedef UInt32 AudioClassID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;

// Together the three fields name one property: the selector says which property, the scope which
// side of the object, and the element which member within that scope. Each field has a wildcard
// value defined below.
typedef struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

// Success is 0 and every failure is a nonzero four-character code. These are multi-character
// literals, so their int values are set by the compiler; GCC and clang pack the four characters
// into one 32-bit value with the first character highest.
CF_ENUM(OSStatus) {
    kAudioHardwareNoError = 0,
    kAudioHardwareNotRunningError = 'stop',
    kAudioHardwareUnspecifiedError = 'what',
    kAudioHardwareUnknownPropertyError = 'who?',
    kAudioHardwareBadPropertySizeError = '!siz',
    kAudioHardwareIllegalOperationError = 'nope',
    kAudioHardwareBadObjectError = '!obj',
    kAudioHardwareBadDeviceError = '!dev',
    kAudioHardwareBadStreamError = '!str',
    kAudioHardwareUnsupportedOperationError = 'unop',
    kAudioHardwareNotReadyError = 'nrdy',
    kAudioDeviceUnsupportedFormatError = '!dat',
    kAudioDevicePermissionsError = '!hog',
};

// 0 is reserved here, and AudioServerPlugIn.h gives 1 to the plug-in object.
CF_ENUM(AudioObjectID) {
    kAudioObjectUnknown = 0,
};

// The scope wildcard uses the same '****' code as the selector and class wildcards. Only the field
// a value sits in tells them apart.
CF_ENUM(AudioObjectPropertyScope) {
    kAudioObjectPropertyScopeGlobal = 'glob',
    kAudioObjectPropertyScopeInput = 'inpt',
    kAudioObjectPropertyScopeOutput = 'outp',
    kAudioObjectPropertyScopePlayThrough = 'ptru',
    kAudioObjectPropertyScopeWildcard = '****',
};

// Master is an alias with the same value as Main, so a test against either one matches element 0.
// The all-ones value is kept for the wildcard, so real element numbers stay below it.
CF_ENUM(AudioObjectPropertyElement) {
    kAudioObjectPropertyElementMain = 0,
    kAudioObjectPropertyElementMaster = kAudioObjectPropertyElementMain,
    kAudioObjectPropertyElementWildcard = 0xFFFFFFFFU,
};

CF_ENUM(AudioObjectPropertySelector) {
    kAudioObjectPropertySelectorWildcard = '****',
};

// The class wildcard '****' matches the scope and selector wildcards in value. Only the field it
// is stored in gives it its meaning.
CF_ENUM(AudioClassID) {
    kAudioObjectClassIDWildcard = '****',
    kAudioObjectClassID = 'aobj',
    kAudioPlugInClassID = 'aplg',
    kAudioTransportManagerClassID = 'trpm',
    kAudioBoxClassID = 'abox',
    kAudioDeviceClassID = 'adev',
    kAudioClockDeviceClassID = 'aclk',
    kAudioEndPointDeviceClassID = 'edev',
    kAudioEndPointClassID = 'endp',
    kAudioStreamClassID = 'astr',
    kAudioControlClassID = 'actl',
};

// Properties of every object.
CF_ENUM(AudioObjectPropertySelector) {
    // Selectors that apply to an object of any class. The plug-in, device and stream lists that
    // follow add class-specific selectors to these.
    kAudioObjectPropertyBaseClass = 'bcls',
    kAudioObjectPropertyClass = 'clas',
    kAudioObjectPropertyOwner = 'stdv',
    kAudioObjectPropertyName = 'lnam',
    kAudioObjectPropertyModelName = 'lmod',
    kAudioObjectPropertyManufacturer = 'lmak',
    kAudioObjectPropertyElementName = 'lchn',
    kAudioObjectPropertyElementCategoryName = 'lccn',
    kAudioObjectPropertyElementNumberName = 'lcnn',
    kAudioObjectPropertyOwnedObjects = 'ownd',
    kAudioObjectPropertyIdentify = 'iden',
    kAudioObjectPropertySerialNumber = 'snum',
    kAudioObjectPropertyFirmwareVersion = 'fwvn',
    kAudioObjectPropertyControlList = 'ctrl',
};

// Properties of plug-in objects.
CF_ENUM(AudioObjectPropertySelector) {
    // Each list selector is followed by a translate selector for the same kind of object: devices,
    // then boxes, then clock devices.
    kAudioPlugInPropertyBundleID = 'piid',
    kAudioPlugInPropertyDeviceList = 'dev#',
    kAudioPlugInPropertyTranslateUIDToDevice = 'uidd',
    kAudioPlugInPropertyBoxList = 'box#',
    kAudioPlugInPropertyTranslateUIDToBox = 'uidb',
    kAudioPlugInPropertyClockDeviceList = 'clk#',
    kAudioPlugInPropertyTranslateUIDToClockDevice = 'uidc',
};

// How a device is attached to the machine.
CF_ENUM(UInt32) {
    // A plain UInt32 set rather than a typed enum. Unknown is 0, and codes shorter than four
    // letters are padded with a trailing space, as in 'pci ' and 'usb '.
    kAudioDeviceTransportTypeUnknown = 0,
    kAudioDeviceTransportTypeBuiltIn = 'bltn',
    kAudioDeviceTransportTypeAggregate = 'grup',
    kAudioDeviceTransportTypeVirtual = 'virt',
    kAudioDeviceTransportTypePCI = 'pci ',
    kAudioDeviceTransportTypeUSB = 'usb ',
    kAudioDeviceTransportTypeFireWire = '1394',
    kAudioDeviceTransportTypeBluetooth = 'blue',
    kAudioDeviceTransportTypeBluetoothLE = 'blea',
    kAudioDeviceTransportTypeHDMI = 'hdmi',
    kAudioDeviceTransportTypeDisplayPort = 'dprt',
    kAudioDeviceTransportTypeAirPlay = 'airp',
    kAudioDeviceTransportTypeAVB = 'eavb',
    kAudioDeviceTransportTypeThunderbolt = 'thun',
};

// Properties of device objects.
CF_ENUM(AudioObjectPropertySelector) {
    kAudioDevicePropertyConfigurationApplication = 'capp',
    kAudioDevicePropertyDeviceUID = 'uid ',
    kAudioDevicePropertyModelUID = 'muid',
    kAudioDevicePropertyTransportType = 'tran',
    kAudioDevicePropertyRelatedDevices = 'akin',
    kAudioDevicePropertyClockDomain = 'clkd',
    kAudioDevicePropertyDeviceIsAlive = 'livn',
    kAudioDevicePropertyDeviceIsRunning = 'goin',
    kAudioDevicePropertyDeviceCanBeDefaultDevice = 'dflt',
    kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = 'sflt',
    kAudioDevicePropertyLatency = 'ltnc',
    kAudioDevicePropertyStreams = 'stm#',
    kAudioDevicePropertySafetyOffset = 'saft',
    kAudioDevicePropertyNominalSampleRate = 'nsrt',
    kAudioDevicePropertyAvailableNominalSampleRates = 'nsr#',
    kAudioDevicePropertyIcon = 'icon',
    kAudioDevicePropertyIsHidden = 'hidn',
    kAudioDevicePropertyPreferredChannelsForStereo = 'dch2',
    kAudioDevicePropertyPreferredChannelLayout = 'srnd',
};

// Properties of stream objects.
CF_ENUM(AudioObjectPropertySelector) {
    // kAudioStreamPropertyLatency has the same value as kAudioDevicePropertyLatency. One selector
    // serves both classes, and the class of the object queried decides which one is meant.
    kAudioStreamPropertyIsActive = 'sact',
    kAudioStreamPropertyDirection = 'sdir',
    kAudioStreamPropertyTerminalType = 'term',
    kAudioStreamPropertyStartingChannel = 'schn',
    kAudioStreamPropertyLatency = kAudioDevicePropertyLatency,
    kAudioStreamPropertyVirtualFormat = 'sfmt',
    kAudioStreamPropertyAvailableVirtualFormats = 'sfma',
    kAudioStreamPropertyPhysicalFormat = 'pft ',
    kAudioStreamPropertyAvailablePhysicalFormats = 'pfta',
};

// What a stream is connected to.
CF_ENUM(UInt32) {
    // HDMI and DisplayPort use the same codes as the transport types of those names. They do not
    // clash because they belong to separate unnamed enumerations.
    kAudioStreamTerminalTypeUnknown = 0,
    kAudioStreamTerminalTypeLine = 'line',
    kAudioStreamTerminalTypeDigitalAudioInterface = 'spdf',
    kAudioStreamTerminalTypeSpeaker = 'spkr',
    kAudioStreamTerminalTypeHeadphones = 'hdph',
    kAudioStreamTerminalTypeLFESpeaker = 'lfes',
    kAudioStreamTerminalTypeReceiverSpeaker = 'rspk',
    kAudioStreamTerminalTypeMicrophone = 'micr',
    kAudioStreamTerminalTypeHeadsetMicrophone = 'hmic',
    kAudioStreamTerminalTypeReceiverMicrophone = 'rmic',
    kAudioStreamTerminalTypeTTY = 'tty_',
    kAudioStreamTerminalTypeHDMI = 'hdmi',
    kAudioStreamTerminalTypeDisplayPort = 'dprt',
};

// Pairs one stream format with the span of sample rates, mMinimum to mMaximum, that it is offered
// at.
typedef struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
} AudioStreamRangedDescription;

#ifdef __cplusplus
}
#endif

#endif
