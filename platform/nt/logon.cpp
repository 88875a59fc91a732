// Logon sessions, primary groups and the caller's user SID.
#include "nt.h"

#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "creds.h"
#include "ks.h"

// An unset audit session id reads as this.
static const unsigned long long AUDIT_SESSION_UNSET = 4294967295ULL;

extern "C" nt_luid nt_get_logon_luid(uint32_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/sessionid", pid);
    if (FILE *file = fopen(path, "re")) {
        unsigned long long id;
        bool read = fscanf(file, "%llu", &id) == 1;
        fclose(file);
        // An id at or above AUDIT_SESSION_UNSET means no audit session is set, so the POSIX
        // session is tried next. High part 1 marks an audit id.
        if (read && id < AUDIT_SESSION_UNSET)
            return {(uint32_t)id, 1};
    }
    // getsid(0) would be the caller's own session: process 0 has none.
    pid_t session = pid > 0 && pid <= INT32_MAX ? getsid((pid_t)pid) : -1;
    // High part 2 marks a POSIX session id. When neither id can be read, both parts are 0.
    if (session >= 0)
        return {(uint32_t)session, 2};
    return {0, 0};
}

// The group that KELN_PRIMARY_GROUP names, by name or number.
static int primary_group_from_env(gid_t &gid)
{
    const char *text = getenv(NT_ENV_PRIMARY_GROUP);
    if (text == nullptr || *text == '\0')
        return NT_ERROR_NO_PRIMARY_GROUP;
    // A lookup that fails or does not fit these 16384 bytes leaves found null, and that is
    // reported as an unknown group.
    std::vector<char> buffer(16384);
    struct group entry, *found = nullptr;
    char *end;
    errno = 0;
    unsigned long number = strtoul(text, &end, 10);
    // Text made only of digits is a group number, and anything else is a group name. For example,
    // "100" looks up gid 100, while "100x" looks for a group named 100x. Numbers at or above
    // UINT32_MAX are rejected.
    if (text[strspn(text, "0123456789")] == '\0') {
        if (errno != 0 || number >= UINT32_MAX)
            return NT_ERROR_UNKNOWN_GROUP;
        getgrgid_r((gid_t)number, &entry, buffer.data(), buffer.size(), &found);
    } else {
        getgrnam_r(text, &entry, buffer.data(), buffer.size(), &found);
    }
    if (found == nullptr)
        return NT_ERROR_UNKNOWN_GROUP;
    gid = found->gr_gid;
    return 0;
}

// The user and groups of a process, from /proc/PID/status.
struct ProcessIds {
    std::vector<unsigned long> uids, gids, groups;
};

static bool read_process_ids(uint32_t pid, ProcessIds &ids)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/status", pid);
    FILE *file = fopen(path, "re");
    if (file == nullptr)
        return false;
    char *line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, file) > 0) {
        // Each line of interest chooses the list that its numbers go into. Every other line is
        // skipped.
        std::vector<unsigned long> *into = strncmp(line, "Uid:", 4) == 0      ? &ids.uids
                                           : strncmp(line, "Gid:", 4) == 0    ? &ids.gids
                                           : strncmp(line, "Groups:", 7) == 0 ? &ids.groups
                                                                              : nullptr;
        if (into == nullptr)
            continue;
        // Numbers after the colon are read until strtoul parses none. The Uid and Gid lines list
        // the real, effective, saved and filesystem ids in that order.
        for (char *at = strchr(line, ':') + 1;;) {
            char *end;
            unsigned long value = strtoul(at, &end, 10);
            if (end == at)
                break;
            into->push_back(value);
            at = end;
        }
    }
    free(line);
    fclose(file);
    // The code below needs the real and effective ids, so fewer than two uids or gids counts as a
    // failure.
    return ids.uids.size() >= 2 && ids.gids.size() >= 2;
}

extern "C" int nt_set_primary_group_from_env(uint32_t pid)
{
    gid_t gid;
    int error = primary_group_from_env(gid);
    if (error != 0)
        return error;
    ProcessIds ids;
    if (!read_process_ids(pid, ids))
        return ESRCH;
    // Unless the caller's effective uid is 0, only a process whose real uid equals the caller's
    // real uid may be changed.
    if (geteuid() != 0 && ids.uids[0] != getuid())
        return EPERM;
    // The process holds the group when its effective uid is 0, when the group is its real or
    // effective gid, or when it is one of its supplementary groups.
    bool holds = ids.uids[1] == 0 || ids.gids[0] == gid || ids.gids[1] == gid;
    for (unsigned long each : ids.groups)
        holds = holds || each == gid;
    if (!holds)
        return NT_ERROR_NOT_GROUP_MEMBER;
    int status = host_cred_report(host_primary_group_set(pid, gid));
    // TBS_ST_NOT_FOUND from the host becomes ESRCH. Any other failure becomes its errno value, or
    // EIO when there is none.
    if (status == 0 || status == TBS_ST_NOT_FOUND)
        return status ? ESRCH : 0;
    int host_error = host_status_errno(status);
    return host_error ? host_error : EIO;
}

extern "C" int nt_get_user_sid(void **sid)
{
    // The storage is static, so the pointer stays valid, but each call rewrites the SID behind it.
    static unsigned char user[CREDUTL_SID_SIZE];
    credutl_unix_sid(CREDUTL_UNIX_USER, getuid(), user);
    *sid = user;
    return 1;
}
