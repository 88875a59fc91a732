// The version line of the VOB library.
#include "vob.h"

#include "ks.h"

extern "C" void libzelmovob_print_verid(void) { ks_print_verid("libzelmovob"); }
