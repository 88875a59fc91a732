/* What a running process holds in the host that must not outlive it: a
 * build session it opened, its shared tables, its running build. A process
 * that holds something keeps a lock of its own in the host state for as long
 * as it lives, named by a random run identifier (never by its pid, which
 * another run in another pid namespace may have too); when it dies, however
 * it dies, the lock goes with it, and the next command that mends the host
 * takes back what it held. */
#pragma once

#include <string>

/* What can be held: the value is a session number, a file name in the
 * shared-tables directory, a build number. */
#define HOST_RUN_SESSION "session"
#define HOST_RUN_TABLES "tables"
#define HOST_RUN_BUILD "build"

/* This process's run identifier (made on first use; the same for the
 * process's whole life). */
const std::string &host_run_id();
/* Registers that this process holds `what`; 0 or a status. */
int host_run_hold(const std::string &kind, const std::string &what);
/* Gives it back: done with it. When the process has given back all it held,
 * its lock goes too. */
void host_run_release(const std::string &kind, const std::string &what);
/* Takes back what processes that have died held: their build sessions are
 * freed, their shared tables removed, their running builds marked
 * incomplete. Part of host_mend. */
int host_mend_runs();
