// Kernel call status, for the stand-in build: the subset of Apple's <mach/kern_return.h> we use.
#ifndef RINGFOLD_STANDIN_MACH_KERN_RETURN_H
#define RINGFOLD_STANDIN_MACH_KERN_RETURN_H

typedef int kern_return_t;

#define KERN_SUCCESS 0
#define KERN_INVALID_ARGUMENT 4
#define KERN_FAILURE 5

#endif
