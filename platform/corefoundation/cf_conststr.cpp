// The class reference that clang's __builtin___CFStringMakeConstantString points every
// constant string at. Kept in its own file: no CFSTR may be used here, so that clang's
// implicit declaration of the symbol never meets this definition in one module.
#include "internal.h"

namespace {
constexpr uintptr_t kConstStringMagic = 0x52466346436f6e53ULL;  // "SnoCFcFR"
}

extern "C" __attribute__((visibility("default")))
uintptr_t __CFConstantStringClassReference[16] = {kConstStringMagic, kConstStringMagic};

namespace cf {

bool isConstString(CFTypeRef cf) {
  const void *isa = *static_cast<const void *const *>(cf);
  if (isa == static_cast<const void *>(__CFConstantStringClassReference)) return true;
  // If an executable holds a copy-relocated class reference, its address differs
  // from ours but its contents are the same. (Runtime objects start with a vtable
  // pointer, whose first entry is a function address, never the magic.)
  return static_cast<const uintptr_t *>(isa)[0] == kConstStringMagic &&
         static_cast<const uintptr_t *>(isa)[1] == kConstStringMagic;
}

}  // namespace cf
