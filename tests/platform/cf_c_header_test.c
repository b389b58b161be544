// Compiles the headers as C11 (warnings are errors in this project) and checks a few
// C-side facts the C++ tests then call.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreFoundation/CFPlugInCOM.h>

static const CFStringRef kStaticConstant = CFSTR("static-constant");

int cf_c_header_check(void);

int cf_c_header_check(void) {
  int failures = 0;
  if (CFStringGetLength(kStaticConstant) != 15) failures++;
  if (!CFEqual(kStaticConstant, CFSTR("static-constant"))) failures++;
  CFRange r = CFRangeMake(1, 2);
  if (r.location != 1 || r.length != 2) failures++;
  if (!FAILED(E_NOINTERFACE) || !SUCCEEDED(S_OK)) failures++;
  if (E_NOINTERFACE != (HRESULT)0x80000004L) failures++;
  CFUUIDRef iunknown = IUnknownUUID;
  CFUUIDBytes b = CFUUIDGetUUIDBytes(iunknown);
  if (b.byte8 != 0xC0 || b.byte15 != 0x46) failures++;
  IUnknownVTbl vtbl = {0};
  if (vtbl.QueryInterface != NULL) failures++;
  return failures;
}
