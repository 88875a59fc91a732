// What the audit's tracer knows of the machine. The tracer reads every call
// through PTRACE_GET_SYSCALL_INFO, whose layout is the same everywhere, and
// takes system-call numbers from libseccomp: what is left is which
// architectures the filter covers. Besides the native one, a 64-bit machine
// runs the programs of its 32-bit architecture; their calls are read as
// well. A program of any other architecture (a 64-bit one under a 32-bit
// tracer, x32) is stopped at its first call and the build is not audited.
#pragma once

#include <seccomp.h>
#include <stdint.h>

static const uint32_t tracer_other_arches[] = {
#if defined(__x86_64__) && !defined(__ILP32__)
    SCMP_ARCH_X86,
#elif defined(__aarch64__)
    SCMP_ARCH_ARM,
#endif
    0,
};
