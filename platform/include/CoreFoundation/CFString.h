// CoreFoundation stand-in: CFString. UTF-16 semantics; Unicode work through ICU.
#ifndef RINGFOLD_STANDIN_CFSTRING_H
#define RINGFOLD_STANDIN_CFSTRING_H

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFLocale.h>
#include <stdarg.h>

CF_EXTERN_C_BEGIN

typedef UInt32 CFStringEncoding;

// Unicode and UTF16 share 0x0100, so they are one encoding and cannot be two cases of one switch.
typedef CF_ENUM(CFStringEncoding, CFStringBuiltInEncodings) {
    kCFStringEncodingMacRoman = 0,
    kCFStringEncodingWindowsLatin1 = 0x0500,
    kCFStringEncodingISOLatin1 = 0x0201,
    kCFStringEncodingNextStepLatin = 0x0B01,
    kCFStringEncodingASCII = 0x0600,
    kCFStringEncodingUnicode = 0x0100,
    kCFStringEncodingUTF8 = 0x08000100,
    kCFStringEncodingNonLossyASCII = 0x0BFF,
    kCFStringEncodingUTF16 = 0x0100,
    kCFStringEncodingUTF16BE = 0x10000100,
    kCFStringEncodingUTF16LE = 0x14000100,
    kCFStringEncodingUTF32 = 0x0c000100,
    kCFStringEncodingUTF32BE = 0x18000100,
    kCFStringEncodingUTF32LE = 0x1c000100
};

// A value that none of the encodings above uses.
#define kCFStringEncodingInvalidId (0xffffffffU)

// Bit flags combined with |; for example kCFCompareCaseInsensitive | kCFCompareNumerically is 65.
typedef CF_OPTIONS(CFOptionFlags, CFStringCompareFlags) {
    kCFCompareCaseInsensitive = 1,
    kCFCompareBackwards = 4,
    kCFCompareAnchored = 8,
    kCFCompareNonliteral = 16,
    kCFCompareLocalized = 32,
    kCFCompareNumerically = 64,
    kCFCompareDiacriticInsensitive = 128,
    kCFCompareWidthInsensitive = 256,
    kCFCompareForcedOrdering = 512
};

// CFSTR: clang's builtin emits an immortal constant CFString object whose class
// reference is __CFConstantStringClassReference (defined by the stand-in runtime).
#if __has_builtin(__builtin___CFStringMakeConstantString)
#define CFSTR(cStr) ((CFStringRef)__builtin___CFStringMakeConstantString("" cStr ""))
#else
// The empty literals on both sides make the argument concatenate as a string literal, so
// CFSTR(variable) fails to compile instead of passing a pointer at run time.
#define CFSTR(cStr) __CFStringMakeConstantString("" cStr "")
#endif
CF_EXPORT CFStringRef __CFStringMakeConstantString(const char *cStr);

CF_EXPORT CFTypeID CFStringGetTypeID(void);

// Creation (Create rule: the caller releases the result).
CF_EXPORT CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char *cStr, CFStringEncoding encoding) CF_RETURNS_RETAINED;
// numBytes counts bytes, not characters; isExternalRepresentation says the bytes may begin with a
// byte-order mark.
CF_EXPORT CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8 *bytes, CFIndex numBytes, CFStringEncoding encoding, Boolean isExternalRepresentation) CF_RETURNS_RETAINED;
// numChars counts UTF-16 code units, so a character outside the Basic Multilingual Plane takes
// two.
CF_EXPORT CFStringRef CFStringCreateWithCharacters(CFAllocatorRef alloc, const UniChar *chars, CFIndex numChars) CF_RETURNS_RETAINED;

CF_EXPORT CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef alloc, CFIndex maxLength, CFStringRef theString) CF_RETURNS_RETAINED;

// Access.
CF_EXPORT CFIndex CFStringGetLength(CFStringRef theString);
// bufferSize counts the terminating NUL; the call gives false when the string does not fit or
// cannot be expressed in encoding, which is why callers size the buffer from
// CFStringGetMaximumSizeForEncoding plus one.
CF_EXPORT Boolean CFStringGetCString(CFStringRef theString, char *buffer, CFIndex bufferSize, CFStringEncoding encoding);
// Returns how many characters of range were converted, with the bytes written in *usedBufLen; a
// lossByte of 0 stops the conversion at the first character the encoding lacks.
CF_EXPORT CFIndex CFStringGetBytes(CFStringRef theString, CFRange range, CFStringEncoding encoding, UInt8 lossByte, Boolean isExternalRepresentation, UInt8 *buffer, CFIndex maxBufLen, CFIndex *usedBufLen);
// An upper bound in bytes for length UTF-16 units, not the exact size, and without a NUL
// terminator.
CF_EXPORT CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);

// Comparison and search.
CF_EXPORT CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2, CFStringCompareFlags compareOptions);
CF_EXPORT CFRange CFStringFind(CFStringRef theString, CFStringRef stringToFind, CFStringCompareFlags compareOptions);

// Mutation (mutable strings only).
CF_EXPORT void CFStringLowercase(CFMutableStringRef theString, CFLocaleRef locale);

CF_EXTERN_C_END

#endif
