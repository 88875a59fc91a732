// The audit of a build: the command and every process it starts run under a
// tracer of the build library's own. A system-call filter stops only the
// file and process calls that the record needs (and closes io_uring, which
// would go around it); ptrace reads each stopped call and, where the record
// needs it, its result. The filter needs no privileges: the command runs
// with no_new_privs set, so a set-user-ID program in the build runs with the
// caller's rights only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "record.h"

struct TraceHooks {
    // In the child, traced and filtered (or not, when the audit cannot run):
    // starts the command; must exec or _exit.
    std::function<void()> start_command;
    // In the tracer: the command's process has started.
    std::function<void(pid_t command)> started;
    // The build cannot be audited, and why; it runs on unaudited.
    std::function<void(const std::string &why)> not_audited;
    // The command's process has ended (its wait status). The record is
    // complete; what the command left running is traced on, unrecorded,
    // until it ends, and then trace_command returns.
    std::function<void(int wait_status)> ended;
};

// Runs the command in a child process of the caller under the audit,
// recording into `record`: 0 once every traced process has ended, or the
// errno of a child that could not be started.
int trace_command(const TraceHooks &hooks, AuditRecord &record);
