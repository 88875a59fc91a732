// Logon credentials of the host: the credential cache, group-list orders and
// primary groups, each a registry of the host state.
#include "creds.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <set>

// Names of the three registries in the host state. Through host.cpp, each is the file of that
// name, guarded by a lock file named with ".lock" added and rewritten through a temporary named
// with ".new" added.
static const char CREDS[] = "credentials";
static const char ORDERS[] = "group-orders";
static const char PRIMARY[] = "primary-groups";

// Joins the ids with commas and nothing at either end: {7, 42} gives "7,42". An empty list gives
// "", which host_id_list_parse reads back as an empty list.
std::string host_id_list_text(const std::vector<uint32_t> &ids)
{
    std::string text;
    for (size_t i = 0; i < ids.size(); i++) {
        if (i > 0)
            text += ',';
        text += std::to_string(ids[i]);
    }
    return text;
}

// Splits at each comma and reads every piece with host_decimal up to UINT32_MAX: "3,10" gives 3,
// then 10. An empty piece, as in "1,,2" or "1,", fails because host_decimal refuses empty text; on
// failure `ids` keeps what was read before the bad piece.
bool host_id_list_parse(const std::string &text, std::vector<uint32_t> &ids)
{
    ids.clear();
    if (text.empty())
        return true;
    size_t at = 0;
    for (;;) {
        size_t end = text.find(',', at);
        uint64_t id;
        // With no comma left, substr is given npos as its length and takes the rest of the text.
        if (!host_decimal(text.substr(at, end == std::string::npos ? end : end - at), UINT32_MAX, id))
            return false;
        ids.push_back((uint32_t)id);
        if (end == std::string::npos)
            return true;
        at = end + 1;
    }
}

// A registry line that cannot be read is refused as damage, never passed over.
static int bad_line(const char *registry, size_t index)
{
    return host_refuse(HOST_ST_DAMAGED, std::string(host_state_dir()) + "/" + registry + " line " +
                                            std::to_string(index + 1) + ": damaged, cannot be read");
}

// Reads every line of a registry with `parse`, which returns false for a bad line.
template <typename Record>
static int read_records(const char *registry, std::vector<Record> &records,
                        const std::function<bool(const std::vector<std::string> &, Record &)> &parse)
{
    // host_registry_read gives 0 and no lines when the host state or the registry does not exist
    // yet, so a missing registry reads like an empty one. A single unreadable line fails the whole
    // read with HOST_ST_DAMAGED.
    records.clear();
    std::vector<std::string> lines;
    int status = host_registry_read(registry, lines);
    for (size_t i = 0; status == 0 && i < lines.size(); i++) {
        Record record;
        if (!parse(host_fields(lines[i]), record))
            return bad_line(registry, i);
        records.push_back(record);
    }
    return status;
}

// Changes a registry's records under its lock; `change` returns a status, 0 to write.
template <typename Record>
static int update_records(const char *registry,
                          const std::function<bool(const std::vector<std::string> &, Record &)> &parse,
                          const std::function<std::string(const Record &)> &format,
                          const std::function<int(std::vector<Record> &)> &change)
{
    // host_registry_update holds the registry's lock across the read, the change and the write, so
    // no other process changes the records in between. Every line is parsed and handed to
    // `change`, and every record is formatted again, so the whole file is rewritten in the form
    // `format` gives.
    return host_registry_update(registry, [&](std::vector<std::string> &lines) {
        std::vector<Record> records;
        for (size_t i = 0; i < lines.size(); i++) {
            Record record;
            if (!parse(host_fields(lines[i]), record))
                return bad_line(registry, i);
            records.push_back(record);
        }
        // A nonzero status returns before the lines are replaced, and host_registry_update writes
        // only on 0, so a refused change leaves the file as it was.
        int status = change(records);
        if (status != 0)
            return status;
        lines.clear();
        for (const Record &record : records)
            lines.push_back(format(record));
        return 0;
    });
}

// ---- the credential cache ----------------------------------------------

static bool parse_cred(const std::vector<std::string> &fields, HostCred &cred)
{
    // A line is five tab-separated fields: serial, uid, gid, the comma list of groups and tick.
    // The serial must lie in 1..INT32_MAX and the tick in 0..INT32_MAX so both fit their int32_t
    // fields. More than HOST_CRED_MAX_GROUPS groups counts as damage.
    uint64_t serial, uid, gid, tick;
    if (fields.size() != 5 || !host_decimal(fields[0], INT32_MAX, serial) || serial == 0 ||
        !host_decimal(fields[1], UINT32_MAX, uid) || !host_decimal(fields[2], UINT32_MAX, gid) ||
        !host_id_list_parse(fields[3], cred.groups) || cred.groups.size() > HOST_CRED_MAX_GROUPS ||
        !host_decimal(fields[4], INT32_MAX, tick))
        return false;
    cred.serial = (int32_t)serial;
    cred.uid = (uint32_t)uid;
    cred.gid = (uint32_t)gid;
    cred.tick = (int32_t)tick;
    return true;
}

static std::string format_cred(const HostCred &cred)
{
    // The fields go out in the order parse_cred reads them.
    return host_line({std::to_string(cred.serial), std::to_string(cred.uid), std::to_string(cred.gid),
                      host_id_list_text(cred.groups), std::to_string(cred.tick)});
}

static int update_creds(const std::function<int(std::vector<HostCred> &)> &change)
{
    return update_records<HostCred>(CREDS, parse_cred, format_cred, change);
}

// Seconds since the host started, as the cache's tick time.
static int32_t tick_now()
{
    // CLOCK_BOOTTIME also counts time spent suspended. A failing clock gives 0, and the seconds
    // are capped at INT32_MAX so the tick always passes parse_cred's range check.
    struct timespec now;
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return 0;
    return (int32_t)std::min<int64_t>(now.tv_sec, INT32_MAX);
}

int host_cred_register(HostCred &cred)
{
    // This trims the caller's own vector, so `cred` comes back as it was stored, with its new
    // serial and tick.
    if (cred.groups.size() > HOST_CRED_MAX_GROUPS)
        cred.groups.resize(HOST_CRED_MAX_GROUPS);
    cred.tick = tick_now();
    int status = update_creds([&](std::vector<HostCred> &creds) -> int {
        // The highest serial is found before the same user's entry is dropped, so a
        // re-registration gets a serial above its old one. Serials {2, 5} give 6, and an empty
        // cache gives 1, which parse_cred accepts since it refuses only 0. A serial is reused only
        // after the entry holding the highest one has been deleted.
        int32_t last = 0;
        for (const HostCred &each : creds)
            last = std::max(last, each.serial);
        // No serial above INT32_MAX fits the field, so the registration is refused and the file is
        // left unchanged.
        if (last == INT32_MAX)
            return TBS_ST_ENOMEM;
        // Keeps at most one entry per uid.
        std::erase_if(creds, [&](const HostCred &each) { return each.uid == cred.uid; });
        cred.serial = last + 1;
        creds.push_back(cred);
        return 0;
    });
    // The journal is written only after a successful update, once it has returned and its lock is
    // gone.
    if (status == 0)
        host_journal_append("credentials", {"register", std::to_string(cred.uid), std::to_string(cred.gid),
                                            host_id_list_text(cred.groups)});
    return status;
}

int host_cred_report(int status)
{
    // `said` lives for the whole process and holds each reason text already printed. A repeated
    // reason stays silent, while a different one is still shown. Success, TBS_ST_NOT_FOUND and an
    // empty reason print nothing.
    static std::set<std::string> said;
    if (status != 0 && status != TBS_ST_NOT_FOUND && !host_problem().empty() && said.insert(host_problem()).second)
        fprintf(stderr, "%s\n", host_problem().c_str());
    return status;
}

int host_cred_list(std::vector<HostCred> &creds) { return read_records<HostCred>(CREDS, creds, parse_cred); }

// Every call reads the registry anew and picks the smallest serial above `after`: serials {3, 7,
// 9} after 3 give 7. A walk that starts at 0 and passes each found serial back meets every entry
// once, even if entries are deleted between calls.
int host_cred_next(int32_t after, HostCred &cred)
{
    std::vector<HostCred> creds;
    int status = host_cred_list(creds);
    if (status != 0)
        return status;
    const HostCred *next = nullptr;
    for (const HostCred &each : creds)
        if (each.serial > after && (next == nullptr || each.serial < next->serial))
            next = &each;
    if (next == nullptr)
        return TBS_ST_NOT_FOUND;
    cred = *next;
    return 0;
}

// Removes the entries that `match` picks and journals each as `event`.
static int remove_creds(const char *event, const std::function<bool(const HostCred &)> &match)
{
    // `removed` is filled inside the locked change. Its entries are journaled one line each, with
    // their uid, once update_creds returns.
    std::vector<HostCred> removed;
    int status = update_creds([&](std::vector<HostCred> &creds) -> int {
        for (const HostCred &each : creds)
            if (match(each))
                removed.push_back(each);
        // Nothing matched: TBS_ST_NOT_FOUND, which also keeps host_registry_update from rewriting
        // the file.
        if (removed.empty())
            return TBS_ST_NOT_FOUND;
        std::erase_if(creds, match);
        return 0;
    });
    for (const HostCred &each : removed)
        host_journal_append("credentials", {event, std::to_string(each.uid)});
    return status;
}

int host_cred_delete(int32_t serial)
{
    // A delete by serial is journaled as "flush"; an unregister by uid is journaled as
    // "unregister".
    return remove_creds("flush", [&](const HostCred &each) { return each.serial == serial; });
}

int host_cred_unregister(uint32_t uid)
{
    return remove_creds("unregister", [&](const HostCred &each) { return each.uid == uid; });
}

// ---- group-list orders -------------------------------------------------

static bool parse_order(const std::vector<std::string> &fields, HostGroupOrder &order)
{
    // Three fields: the session's luid over the full 64-bit range, the uid, and the comma list of
    // groups. Unlike a credential entry, the group list has no limit and may be empty.
    uint64_t uid;
    if (fields.size() != 3 || !host_decimal(fields[0], UINT64_MAX, order.luid) ||
        !host_decimal(fields[1], UINT32_MAX, uid) || !host_id_list_parse(fields[2], order.groups))
        return false;
    order.uid = (uint32_t)uid;
    return true;
}

static std::string format_order(const HostGroupOrder &order)
{
    return host_line({std::to_string(order.luid), std::to_string(order.uid), host_id_list_text(order.groups)});
}

std::string host_luid_text(uint64_t luid)
{
    // Sixteen zero-padded lowercase hex digits plus the NUL fit in 20 bytes: luid 42 gives
    // "000000000000002a".
    char text[20];
    snprintf(text, sizeof text, "%016llx", (unsigned long long)luid);
    return text;
}

int host_group_order_register(const HostGroupOrder &order)
{
    int status = update_records<HostGroupOrder>(ORDERS, parse_order, format_order, [&](std::vector<HostGroupOrder> &orders) -> int {
        // A session keeps at most one order: a new one for the same luid replaces the old.
        std::erase_if(orders, [&](const HostGroupOrder &each) { return each.luid == order.luid; });
        orders.push_back(order);
        return 0;
    });
    if (status == 0)
        host_journal_append("credentials", {"group-order", host_luid_text(order.luid), std::to_string(order.uid),
                                            host_id_list_text(order.groups)});
    return status;
}

int host_group_order_unregister(uint64_t luid)
{
    int status = update_records<HostGroupOrder>(ORDERS, parse_order, format_order, [&](std::vector<HostGroupOrder> &orders) -> int {
        // erase_if returns how many records it removed. None means TBS_ST_NOT_FOUND and no
        // rewrite.
        return std::erase_if(orders, [&](const HostGroupOrder &each) { return each.luid == luid; }) ? 0 : TBS_ST_NOT_FOUND;
    });
    if (status == 0)
        host_journal_append("credentials", {"group-order-drop", host_luid_text(luid)});
    return status;
}

int host_group_order_list(std::vector<HostGroupOrder> &orders)
{
    return read_records<HostGroupOrder>(ORDERS, orders, parse_order);
}

// ---- primary groups ----------------------------------------------------

bool host_process_start(uint32_t pid, uint64_t &start)
{
    // Reads up to 1023 bytes of /proc/PID/stat. The "e" in the mode sets close-on-exec on the
    // stream.
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/stat", pid);
    FILE *file = fopen(path, "re");
    if (file == nullptr)
        return false;
    char text[1024];
    size_t n = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[n] = '\0';
    // The command name may hold anything: the fields that matter follow its last ')'.
    const char *after = strrchr(text, ')');
    char state;
    unsigned long long value;
    // After the state letter, the format skips eighteen fields and reads the 22nd field of the
    // stat line: the process's start time in clock ticks after boot. 'Z' (zombie) and 'X' (dead)
    // count as ended.
    if (after == nullptr ||
        sscanf(after + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
               &state, &value) != 2 || state == 'Z' || state == 'X')
        return false;
    start = value;
    return true;
}

static bool parse_primary(const std::vector<std::string> &fields, HostPrimaryGroup &record)
{
    // Three fields: pid, start time and gid.
    uint64_t pid, gid;
    if (fields.size() != 3 || !host_decimal(fields[0], UINT32_MAX, pid) ||
        !host_decimal(fields[1], UINT64_MAX, record.start) || !host_decimal(fields[2], UINT32_MAX, gid))
        return false;
    record.pid = (uint32_t)pid;
    record.gid = (uint32_t)gid;
    return true;
}

static std::string format_primary(const HostPrimaryGroup &record)
{
    return host_line({std::to_string(record.pid), std::to_string(record.start), std::to_string(record.gid)});
}

static bool process_is(const HostPrimaryGroup &record)
{
    // A record still stands for its process only while that pid is alive with the same start time.
    // A later process that reuses the pid has a later start and does not match.
    uint64_t start;
    return host_process_start(record.pid, start) && start == record.start;
}

int host_primary_group_set(uint32_t pid, uint32_t gid)
{
    // The start time is read first and outside the lock. A process that does not exist or is a
    // zombie gives TBS_ST_NOT_FOUND, and nothing is written.
    HostPrimaryGroup record{pid, 0, gid};
    if (!host_process_start(pid, record.start))
        return TBS_ST_NOT_FOUND;
    int status = update_records<HostPrimaryGroup>(PRIMARY, parse_primary, format_primary, [&](std::vector<HostPrimaryGroup> &records) -> int {
        // Besides this pid's earlier record, every record whose process has ended or whose pid was
        // reused is dropped, so each set prunes the registry.
        std::erase_if(records, [&](const HostPrimaryGroup &each) { return each.pid == pid || !process_is(each); });
        records.push_back(record);
        return 0;
    });
    if (status == 0)
        host_journal_append("primary-group", {std::to_string(pid), std::to_string(gid)});
    return status;
}

int host_primary_group_get(uint32_t pid, uint32_t &gid)
{
    std::vector<HostPrimaryGroup> records;
    // The list already holds live processes only. The pid must also match the start time it has
    // now.
    int status = host_primary_group_list(records);
    if (status != 0)
        return status;
    uint64_t start;
    if (!host_process_start(pid, start))
        return TBS_ST_NOT_FOUND;
    for (const HostPrimaryGroup &each : records)
        if (each.pid == pid && each.start == start) {
            gid = each.gid;
            return 0;
        }
    return TBS_ST_NOT_FOUND;
}

int host_primary_group_list(std::vector<HostPrimaryGroup> &records)
{
    int status = read_records<HostPrimaryGroup>(PRIMARY, records, parse_primary);
    // Ended processes are filtered out of the result only. The registry file keeps them until the
    // next host_primary_group_set rewrites it.
    std::erase_if(records, [](const HostPrimaryGroup &each) { return !process_is(each); });
    return status;
}
