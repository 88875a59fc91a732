// The product's release and build date, and the version lines of the libraries.
#include "ks.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#ifndef KS_RELEASE
#define KS_RELEASE "0.0.0.0"
#endif
#ifndef KS_BUILD_EPOCH
#define KS_BUILD_EPOCH 0
#endif

extern "C" const char *ks_release_id(void) { return KS_RELEASE; }

// The build's date in UTC, so that the same sources print the same date anywhere.
extern "C" const char *ks_build_date(void)
{
    static char text[32];
    time_t when = (time_t)KS_BUILD_EPOCH;
    struct tm utc;
    if (text[0] == '\0' && gmtime_r(&when, &utc) != nullptr && asctime_r(&utc, text) != nullptr)
        text[strcspn(text, "\n")] = '\0';
    return text;
}

extern "C" void ks_print_verid(const char *name)
{
    imsg_print(IMSG_PLAIN, "%-*s %s (%s)\n", -1, 33, name, ks_release_id(), ks_build_date());
}

extern "C" void libzelmoks_print_verid(void) { ks_print_verid("libzelmoks"); }
