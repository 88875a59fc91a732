// The logon-credential cache as the kernel services walk it: the host's
// entries with their users and groups as security identifiers.
#include "ks.h"

#include <string.h>

#include "creds.h"

// The cursor holds the serial of the entry returned last, because it is set to that serial before
// a successful return. Each call hands it to host_cred_next. A null cursor, a null entry or any
// non-zero report gives 0, which ends the walk.
extern "C" int ntlogon_cred_next_entry(int32_t *cursor, void *area, logon_cred_entry *entry)
{
    HostCred cred;
    if (cursor == nullptr || entry == nullptr || host_cred_report(host_cred_next(*cursor, cred)) != 0)
        return 0;
    if (area != nullptr)
        memset(area, 0, NTLOGON_AREA_SIZE);
    memset(entry, 0, sizeof *entry);
    credutl_unix_sid(CREDUTL_UNIX_USER, cred.uid, entry->user_sid);
    credutl_unix_sid(CREDUTL_UNIX_GROUP, cred.gid, entry->primary_group_sid);
    // Groups beyond NTLOGON_MAX_GROUPS are dropped. group_count starts at 0 from the memset and
    // always names the next free slot.
    for (uint32_t gid : cred.groups) {
        if (entry->group_count == NTLOGON_MAX_GROUPS)
            break;
        credutl_unix_sid(CREDUTL_UNIX_GROUP, gid, entry->group_sids[entry->group_count++]);
    }
    entry->tick_time = cred.tick;
    entry->serial = cred.serial;
    *cursor = cred.serial;
    return 1;
}

extern "C" int ntlogon_cred_delete_entry(const logon_cred_entry *entry)
{
    // A null entry gives TBS_ST_EINVAL. Otherwise the result is the host's reported status for
    // deleting that serial.
    return entry ? host_cred_report(host_cred_delete(entry->serial)) : TBS_ST_EINVAL;
}
