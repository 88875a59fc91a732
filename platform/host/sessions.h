/* Build sessions and builds of the host: sessions have a number, the view
 * they were opened in, a reference time and an open or free state; every
 * audited build run on the host leaves a record. The host keeps every open
 * session and the last 1000 freed sessions and builds. */
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "host.h"

struct HostSession {
    uint32_t number = 0;
    std::string view_tag;
    int64_t ref_time = 0;   /* seconds since the epoch */
    bool open = false;
};
/* 0 and the session, or TBS_ST_NOT_FOUND. */
int host_session_get(uint32_t number, HostSession &session);
int host_session_list(std::vector<HostSession> &sessions);

/* A build is registered as running before its command starts, and ended
 * with its status when the command has ended; one whose process died before
 * it ended is marked incomplete by the next mend. */
enum HostBuildState { HOST_BUILD_ENDED, HOST_BUILD_RUNNING, HOST_BUILD_INCOMPLETE };
struct HostBuild {
    uint32_t number = 0;    /* given by host_build_begin */
    std::string target, view_tag;
    uint32_t build_handle[2] = {0, 0};
    std::string command;    /* any text: kept with \t, \n, \r and \\ escaped */
    HostBuildState state = HOST_BUILD_ENDED;
    int status = 0;         /* the command's exit status, once ended */
    std::string start, end; /* seconds since the epoch, with microseconds */
};
/* Registers the build as running and gives it its number (the host then
 * forgets the oldest build beyond the last 1000, and its record). */
int host_build_begin(HostBuild &build);
/* The build's status and end. TBS_ST_NOT_FOUND when the host no longer has it. */
int host_build_end(const HostBuild &build);
/* A running build whose process died. */
int host_build_mark_incomplete(uint32_t number);
int host_build_list(std::vector<HostBuild> &builds);
/* Whether a line is one that the sessions or builds registry can hold: its
 * counter line "next\tN" or a whole session or build. */
bool host_session_line_ok(const std::string &line);
bool host_build_line_ok(const std::string &line);

/* The time now in the form of HostBuild::start. */
std::string host_time_now();

/* Faults of the maker-library stand-ins that a test switches on through
 * KELN_LIB_FAULTS, a comma-separated list: meters-start, view-init,
 * audit-sync, audit-stop, audit-start, set-bhandle, session-open,
 * shared-tables, oid-cache, build-record, build-raise. */
bool host_library_fault(const char *name);
