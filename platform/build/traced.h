// Whether this process is traced (by a debugger, or as a program of an
// audited build): its own children are then traced by that tracer, and it
// cannot trace them, nor stop its own threads with ptrace.
#pragma once

#include <stdio.h>

inline bool process_is_traced()
{
    FILE *status = fopen("/proc/self/status", "re");
    char line[256];
    int tracer = 0;
    while (status && fgets(line, sizeof line, status))
        sscanf(line, "TracerPid: %d", &tracer);
    if (status)
        fclose(status);
    return tracer != 0;
}
