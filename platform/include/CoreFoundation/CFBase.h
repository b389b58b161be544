// CoreFoundation stand-in: base types, retain/release and the polymorphic functions.
// Declarations follow Apple's CFBase.h for the subset the project uses.
#ifndef RINGFOLD_STANDIN_CFBASE_H
#define RINGFOLD_STANDIN_CFBASE_H

#include <MacTypes.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define CF_EXTERN_C_BEGIN extern "C" {
#define CF_EXTERN_C_END }
#else
#define CF_EXTERN_C_BEGIN
#define CF_EXTERN_C_END
#endif

#ifdef __cplusplus
#define CF_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define CF_EXPORT extern __attribute__((visibility("default")))
#endif
#define CF_INLINE static __inline__ __attribute__((always_inline))

#if __has_attribute(cf_returns_retained)
#define CF_RETURNS_RETAINED __attribute__((cf_returns_retained))
#else
#define CF_RETURNS_RETAINED
#endif
#if __has_attribute(cf_returns_not_retained)
#define CF_RETURNS_NOT_RETAINED __attribute__((cf_returns_not_retained))
#else
#define CF_RETURNS_NOT_RETAINED
#endif
#if __has_attribute(cf_consumed)
#define CF_RELEASES_ARGUMENT __attribute__((cf_consumed))
#define CF_CONSUMED __attribute__((cf_consumed))
#else
#define CF_RELEASES_ARGUMENT
#define CF_CONSUMED
#endif
#define CF_BRIDGED_TYPE(T)
#define CF_BRIDGED_MUTABLE_TYPE(T)
#define CF_RELATED_TYPE(T, C, I)
#define CF_IMPLICIT_BRIDGING_ENABLED
#define CF_IMPLICIT_BRIDGING_DISABLED
#define CF_ASSUME_NONNULL_BEGIN _Pragma("clang assume_nonnull begin")
#define CF_ASSUME_NONNULL_END _Pragma("clang assume_nonnull end")
#define CF_SWIFT_NAME(x)
#define CF_REFINED_FOR_SWIFT
#define CF_NOESCAPE __attribute__((noescape))
#define CF_AUTOMATED_REFCOUNT_UNAVAILABLE
#define CF_WARN_UNUSED_RESULT __attribute__((warn_unused_result))
#define CF_FORMAT_FUNCTION(F, A) __attribute__((format(CFString, F, A)))
#define CF_FORMAT_ARGUMENT(A) __attribute__((format_arg(A)))
#define CF_NO_TAIL_CALL

// Enumerations with a fixed underlying type. `CF_ENUM(T) {...}` is an unnamed enum
// of T; `typedef CF_ENUM(T, N) {...};` declares the enum type N (in C++) or N as T
// with an unnamed enum (in C, where a fixed underlying type is a pedantic-warning
// extension; headers that use the one-argument form in C are system headers).
// The RINGFOLD_ names are the stand-in's own helpers.
#define RINGFOLD_CF_ENUM_PICK(_1, _2, NAME, ...) NAME
#define CF_ENUM(...) RINGFOLD_CF_ENUM_PICK(__VA_ARGS__, RINGFOLD_CF_NAMED_ENUM, RINGFOLD_CF_ANON_ENUM, )(__VA_ARGS__)
#define CF_CLOSED_ENUM(_type, _name) RINGFOLD_CF_NAMED_ENUM(_type, _name)
#define RINGFOLD_CF_ANON_ENUM(_type) enum : _type
#if defined(__cplusplus)
// `typedef enum N : T N;` names the enum type before its definition; clang accepts
// it quietly only in system headers, so the warning is silenced here alone.
#define RINGFOLD_CF_NAMED_ENUM(_type, _name)                                  \
  _Pragma("clang diagnostic push")                                            \
  _Pragma("clang diagnostic ignored \"-Welaborated-enum-base\"")              \
  enum _name : _type _name;                                                   \
  _Pragma("clang diagnostic pop") enum _name : _type
#define CF_OPTIONS(_type, _name) _type _name; enum : _type
#else
#define RINGFOLD_CF_NAMED_ENUM(_type, _name) _type _name; enum
#define CF_OPTIONS(_type, _name) _type _name; enum
#endif

CF_EXTERN_C_BEGIN

typedef unsigned long CFTypeID;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFHashCode;
typedef signed long CFIndex;

typedef const void *CFTypeRef;

typedef const struct __CFString *CFStringRef;
typedef struct __CFString *CFMutableStringRef;

typedef CFTypeRef CFPropertyListRef;

typedef CF_ENUM(CFIndex, CFComparisonResult) {
    kCFCompareLessThan = -1L,
    kCFCompareEqualTo = 0,
    kCFCompareGreaterThan = 1
};

static const CFIndex kCFNotFound = -1;

typedef struct {
    CFIndex location;
    CFIndex length;
} CFRange;

CF_INLINE CFRange CFRangeMake(CFIndex loc, CFIndex len) {
    CFRange range;
    range.location = loc;
    range.length = len;
    return range;
}

// Null
typedef const struct __CFNull *CFNullRef;
CF_EXPORT const CFNullRef kCFNull;

// Allocators. The stand-in ignores the allocator argument everywhere (NULL = default).
typedef const struct __CFAllocator *CFAllocatorRef;

CF_EXPORT const CFAllocatorRef kCFAllocatorDefault; // NULL, as on Apple
CF_EXPORT const CFAllocatorRef kCFAllocatorSystemDefault;
CF_EXPORT const CFAllocatorRef kCFAllocatorMalloc;
CF_EXPORT const CFAllocatorRef kCFAllocatorMallocZone;
CF_EXPORT const CFAllocatorRef kCFAllocatorNull;
CF_EXPORT const CFAllocatorRef kCFAllocatorUseContext;

// Polymorphic functions.
CF_EXPORT CFTypeID CFGetTypeID(CFTypeRef cf);
CF_EXPORT CFTypeRef CFRetain(CFTypeRef cf);
CF_EXPORT void CFRelease(CFTypeRef cf);
CF_EXPORT CFIndex CFGetRetainCount(CFTypeRef cf);
CF_EXPORT Boolean CFEqual(CFTypeRef cf1, CFTypeRef cf2);
CF_EXPORT CFHashCode CFHash(CFTypeRef cf);
CF_EXPORT CFStringRef CFCopyDescription(CFTypeRef cf) CF_RETURNS_RETAINED;

CF_EXTERN_C_END

#endif
