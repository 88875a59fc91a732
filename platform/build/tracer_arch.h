// What the audit's tracer knows of the machine. The tracer reads every call
// through PTRACE_GET_SYSCALL_INFO, whose layout is the same everywhere, and
// takes system-call numbers from libseccomp: what is left is which
// architectures the filter covers. Besides its own, a tracer covers the
// machine's other word size: the 32-bit programs a 64-bit machine runs, or
// the 64-bit programs beside a 32-bit tracer (whose memory it reads through
// /proc/PID/mem, beyond the reach of its own pointers). A program of any
// other architecture (x32) is stopped at its first call and the build is not
// audited.
#pragma once

#include <seccomp.h>
#include <stdint.h>

static const uint32_t tracer_other_arches[] = {
#if defined(__x86_64__) && !defined(__ILP32__)
    SCMP_ARCH_X86,
#elif defined(__i386__)
    SCMP_ARCH_X86_64,
#elif defined(__aarch64__)
    SCMP_ARCH_ARM,
#endif
    0,
};
