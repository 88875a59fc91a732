/* Logon credentials as the host's driver keeps them: the credential cache,
 * the group-list order of each logon session and the primary group of each
 * process, in registries of the host state that every process shares.
 * Identities are the host's user and group ids; the libraries above turn
 * them into security identifiers. Results are TBS statuses. */
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "host.h"

/* The most groups a credential entry holds. */
enum { HOST_CRED_MAX_GROUPS = 32 };

/* One entry of the credential cache. `serial` names the entry for as long as
 * it exists: entries are walked in ascending serial order, so that a walk
 * that deletes as it goes meets every entry once. `tick` is the time of the
 * registration in seconds since the host started. */
struct HostCred {
    int32_t serial = 0;
    uint32_t uid = 0, gid = 0;
    std::vector<uint32_t> groups;
    int32_t tick = 0;
};
/* Registers `cred` (serial and tick are given here) in place of any entry of
 * the same user; at most HOST_CRED_MAX_GROUPS groups are kept. */
int host_cred_register(HostCred &cred);
/* The first entry whose serial is above `after`; TBS_ST_NOT_FOUND at the end. */
int host_cred_next(int32_t after, HostCred &cred);
/* Deletes the entry with that serial (a flush); TBS_ST_NOT_FOUND when none. */
int host_cred_delete(int32_t serial);
/* Drops the entry of that user; TBS_ST_NOT_FOUND when none. */
int host_cred_unregister(uint32_t uid);
int host_cred_list(std::vector<HostCred> &creds);
/* For callers that examine no status: when the host state refused the last
 * call (host_problem() says why; not for a record that is not there), that
 * reason as a line on standard error, once in a process however often it
 * comes. Returns status. */
int host_cred_report(int status);

/* The order of a user's groups registered for one logon session. */
struct HostGroupOrder {
    uint64_t luid = 0;
    uint32_t uid = 0;
    std::vector<uint32_t> groups;
};
int host_group_order_register(const HostGroupOrder &order);
/* A logon session as kelnhost and the journal show it: 16 hex digits. */
std::string host_luid_text(uint64_t luid);
/* TBS_ST_NOT_FOUND when that session has none. */
int host_group_order_unregister(uint64_t luid);
int host_group_order_list(std::vector<HostGroupOrder> &orders);

/* Primary groups set for processes. A record names the process by its id and
 * its start time, so that a later process that reuses the id does not
 * inherit it; records of processes that have ended are not listed, and are
 * dropped at the next change. */
struct HostPrimaryGroup {
    uint32_t pid = 0;
    uint64_t start = 0;   /* clock ticks after the host started */
    uint32_t gid = 0;
};
/* TBS_ST_NOT_FOUND when the process does not exist (or has ended). */
int host_primary_group_set(uint32_t pid, uint32_t gid);
/* TBS_ST_NOT_FOUND when none was set for this process. */
int host_primary_group_get(uint32_t pid, uint32_t &gid);
int host_primary_group_list(std::vector<HostPrimaryGroup> &records);

/* The start time of a live process; false when it does not exist or has
 * ended (a zombie). */
bool host_process_start(uint32_t pid, uint64_t &start);

/* "1,2,3" and back; false for text that is not such a list. */
std::string host_id_list_text(const std::vector<uint32_t> &ids);
bool host_id_list_parse(const std::string &text, std::vector<uint32_t> &ids);
