// Built into the programs of sanitizer builds only. Leak checking stops the
// process's threads with ptrace, which a process that is traced already (a
// program run in an audited build) cannot: it is skipped there, and only there.
#include "traced.h"

extern "C" int __lsan_is_turned_off() { return process_is_traced(); }
