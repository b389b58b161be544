// Umbrella header of the Core Audio stand-in.
#ifndef RINGFOLD_STANDIN_COREAUDIO_H
#define RINGFOLD_STANDIN_COREAUDIO_H

#include <CoreAudio/CoreAudioTypes.h>
#include <CoreAudio/AudioHardwareBase.h>
#include <CoreAudio/AudioHardware.h>

#endif
