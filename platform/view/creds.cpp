// Logon credentials and group-list orders registered with the file system.
#include "view.h"

#include <unistd.h>

#include <vector>

#include "creds.h"
#include "ks.h"

// The caller's supplementary groups, in the order the system gives them.
static int caller_groups(std::vector<uint32_t> &groups)
{
    // The first call only counts. The second call fills the list, and its own count is kept: a
    // list that shrank between the calls is cut to what was written, and one that grew makes the
    // second call fail with an errno status.
    int count = getgroups(0, nullptr);
    std::vector<gid_t> ids(count > 0 ? count : 0);
    if (count < 0 || (count = getgroups(count, ids.data())) < 0)
        return host_errno_status(errno);
    groups.assign(ids.begin(), ids.begin() + count);
    return 0;
}

// The high part fills the upper 32 bits, so high 1 and low 2 give 0x100000002.
static uint64_t luid_value(nt_luid luid) { return (uint64_t)(uint32_t)luid.high_part << 32 | luid.low_part; }

extern "C" int view_keln_register_logon_credentials(int which)
{
    if (which != 1)
        return TBS_ST_EINVAL;
    HostCred cred;
    cred.uid = getuid();
    // The primary group is the one the host has for this process ID, or the real group when the
    // host has none.
    if (host_primary_group_get(GetCurrentProcessId(), cred.gid) != 0)
        cred.gid = getgid();
    int status = caller_groups(cred.groups);
    return status == 0 ? host_cred_report(host_cred_register(cred)) : status;
}

extern "C" int view_keln_register_grplist_order(void)
{
    HostGroupOrder order;
    order.luid = luid_value(nt_get_logon_luid(GetCurrentProcessId()));
    order.uid = getuid();
    // A logon session that reads as 0 is refused before the groups are read.
    if (order.luid == 0)
        return TBS_ST_ERROR;
    int status = caller_groups(order.groups);
    return status == 0 ? host_cred_report(host_group_order_register(order)) : status;
}

extern "C" int keln_unregister_grplist_order(nt_luid luid)
{
    return host_cred_report(host_group_order_unregister(luid_value(luid)));
}

extern "C" int keln_unregister_cred(const void *sid)
{
    uint32_t uid;
    // A SID that maps to no Unix user ID is refused.
    if (!credutl_sid_unix_id(sid, CREDUTL_UNIX_USER, &uid))
        return TBS_ST_EINVAL;
    return host_cred_report(host_cred_unregister(uid));
}
