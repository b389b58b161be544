// Reading numbers from command-line operands. One function per kind of operand,
// each with the exact rule of what counts as a number; the commands call these
// and decide what a missing number means.
#ifndef KQ_AUDIO_OPERANDS_H
#define KQ_AUDIO_OPERANDS_H

#include <CoreAudio/CoreAudioTypes.h>

#include <optional>
#include <string>

// The `rate` command's sample rate: a number when strtod, in the "C" locale,
// reads all of the text and the text does not start with white space.
// Overflow and underflow still count (an infinite or zero rate), as do "inf" and "nan".
std::optional<Float64> rateOperand(const std::string &text);

// Capture's channel and frame counts belong here too, next to the rate.

#endif
