// Records of audited builds: the registry "build.N" holds "audited" or
// "not-audited<TAB>why", then one line an entry: kind, path, second path
// (or nothing), then the version's three fields when it has one. Paths and
// the reason are escaped, so that any name can be kept.
#include "records.h"

#include <unistd.h>

#include <tuple>

#include "host.h"

static const char *const kinds[] = {HOST_RECORD_KINDS};

static int kind_rank(const std::string &kind)
{
    for (size_t i = 0; i < sizeof kinds / sizeof kinds[0]; i++)
        if (kind == kinds[i])
            return (int)i;
    return -1;
}

bool operator<(const HostRecordEntry &a, const HostRecordEntry &b)
{
    int rank_a = kind_rank(a.kind), rank_b = kind_rank(b.kind);
    return std::tie(rank_a, a.path, a.path2) < std::tie(rank_b, b.path, b.path2);
}

static std::string registry(uint32_t number) { return "build." + std::to_string(number); }

int host_build_record_write(uint32_t number, const HostBuildRecord &record)
{
    std::vector<std::string> lines;
    lines.push_back(record.audited ? "audited" : host_line({"not-audited", host_field_escape(record.not_audited_why)}));
    for (const HostRecordEntry &entry : record.entries) {
        if (kind_rank(entry.kind) < 0 || (entry.version.size() != 0 && entry.version.size() != 3))
            return TBS_ST_EINVAL;
        std::vector<std::string> fields{entry.kind, host_field_escape(entry.path), host_field_escape(entry.path2)};
        for (const std::string &field : entry.version) {
            if (!host_text_ok(field))
                return TBS_ST_EINVAL;
            fields.push_back(field);
        }
        lines.push_back(host_line(fields));
    }
    // Under the record's lock: a mend that meets the record's temporary
    // removes it only when no writer holds the lock.
    int lock;
    int status = host_lock(registry(number), lock);
    if (status == 0)
        status = host_registry_write(registry(number), lines);
    host_unlock(lock);
    return status;
}

int host_build_record_read(uint32_t number, HostBuildRecord &record)
{
    record = HostBuildRecord();
    std::vector<std::string> lines;
    int status = host_registry_read(registry(number), lines);
    if (status != 0)
        return status;
    if (lines.empty())
        return TBS_ST_NOT_FOUND;
    for (size_t i = 0; i < lines.size(); i++) {
        std::vector<std::string> f = host_fields(lines[i]);
        bool ok;
        if (i == 0) {
            ok = (f.size() == 1 && f[0] == "audited") || (f.size() == 2 && f[0] == "not-audited");
            record.audited = f.size() == 1;
            record.not_audited_why = f.size() == 2 ? host_field_unescape(f[1]) : "";
        } else {
            ok = kind_rank(f[0]) >= 0 && (f.size() == 3 || f.size() == 6);
            if (ok)
                record.entries.push_back({f[0], host_field_unescape(f[1]), host_field_unescape(f[2]),
                                          std::vector<std::string>(f.begin() + 3, f.end())});
        }
        if (!ok)
            return host_refuse(HOST_ST_DAMAGED, std::string(host_state_dir()) + "/" + registry(number) + " line " +
                                                    std::to_string(i + 1) + ": damaged, cannot be read");
    }
    return 0;
}

void host_build_record_remove(uint32_t number)
{
    host_state_remove(registry(number));
    host_state_remove(registry(number) + ".lock");
}
