// Built into the programs of sanitizer builds only. Leak checking stops the
// process's threads with ptrace, which a process that is traced already (a
// program run in an audited build) cannot: it is skipped there, and only there.
#include <stdio.h>

extern "C" int __lsan_is_turned_off()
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
