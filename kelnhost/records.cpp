// kelnhost: the verbs that list the host's registries and journals, and the
// build sessions and builds.
#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include "creds.h"
#include "host.h"
#include "kelnhost.h"
#include "sessions.h"

// Each entry pairs a journal name with a description. journal() accepts only these names, and on a
// bad name it lists them in this order, joined by ", ".
const std::vector<Journal> JOURNALS = {
    {"audit", "build handles, audit files, audit starts, stops and syncs"},
    {"credentials", "credentials registered and dropped, group-list orders"},
    {"inval", "invalidations and revalidations of the name cache"},
    {"meters", "the time programs spent in their metered regions"},
    {"primary-group", "primary groups set: process id, group id"},
    {"session", "build sessions opened and freed"},
};


// A registry of the host, one record a row.
template <typename Record>
static int list_records(const Args &args, const std::vector<std::string> &columns, int (*read)(std::vector<Record> &),
                        std::vector<Value> (*values)(const Record &))
{
    // The listing is set up with its columns before ready() and before the registry is read. The
    // whole registry is loaded into memory first. A nonzero status from the read goes to
    // refused_state before any row is written. After that, each record becomes exactly one row
    // through `values`.
    Listing listing(args, columns);
    ready();
    std::vector<Record> records;
    int status = read(records);
    if (status != 0)
        refused_state(status);
    for (const Record &record : records)
        listing.row(values(record));
    listing.finish();
    return 0;
}

// Each id becomes a number item, and the items are joined with commas: groups {10, 20} give the
// items 10 and 20 with ',' between them. An empty vector gives a list with no items.
static Value ids_value(const std::vector<uint32_t> &ids)
{
    std::vector<Value> items;
    for (uint32_t id : ids)
        items.push_back(number_value(id));
    return list_value(items, ',');
}

// Formats seconds since the epoch as an ISO 8601 UTC text: 0 gives "1970-01-01T00:00:00Z", which
// is 20 characters and fits the 32-byte buffer. When gmtime_r cannot convert the time, the text
// stays "-".
static std::string utc(long long seconds)
{
    time_t when = (time_t)seconds;
    struct tm tm;
    char text[32] = "-";
    if (gmtime_r(&when, &tm) != nullptr)
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

int lsview(const Args &args)
{
    Listing listing(args, {"tag", "root", "uuid", "address", "storage"});
    ready();
    std::vector<HostView> views;
    std::vector<HostTag> tags;
    // The tag registry is read only if the view registry was read without error. Either failure
    // goes to refused_state.
    int status = host_view_list(views);
    if (status == 0)
        status = host_tag_list(tags);
    if (status != 0)
        refused_state(status);
    auto row = [&](const std::string &tag, bool automatic, const tbs_uuid_t &uuid, const std::string &addr,
                   const std::string &storage) {
        // The "root" column shows "auto" or "view". For a tagged row this comes from the tag's
        // kind; for an untagged view it comes from the view's own automatic flag.
        listing.row({text_value(tag), text_value(automatic ? "auto" : "view"), text_value(host_id_text(uuid.bytes)),
                     text_value(addr), text_value(storage)});
    };
    // Views and tags are joined on their storage path, comparing every view with every tag. A view
    // with two tags gives two rows. A tagged row shows the tag's address, not the view's.
    for (const HostView &view : views) {
        bool tagged = false;
        for (const HostTag &tag : tags)
            if (tag.storage == view.storage) {
                row(tag.name, tag.kind == HOST_AUTO_VIEW_ROOT, view.uuid, tag.addr, view.storage);
                tagged = true;
            }
        if (!tagged)
            row("-", view.automatic, view.uuid, view.addr, view.storage);
    }
    // Tags of view storages that this host did not make.
    for (const HostTag &tag : tags) {
        bool registered = false;
        for (const HostView &view : views)
            registered = registered || tag.storage == view.storage;
        if (!registered)
            row(tag.name, tag.kind == HOST_AUTO_VIEW_ROOT, tag.uuid, tag.addr, tag.storage);
    }
    listing.finish();
    return 0;
}

int lsvob(const Args &args)
{
    Listing listing(args, {"tag", "state", "uuid", "family", "storage", "pool_maps"});
    ready();
    std::vector<HostVob> vobs;
    int status = host_vob_list(vobs);
    if (status != 0)
        refused_state(status);
    // In human format the row has five values and the pool maps follow as rows of their own. In
    // other formats a sixth value packs every map into one list: newline between maps, tab between
    // a pattern and its replacement.
    for (const HostVob &vob : vobs) {
        std::vector<Value> values = {text_value(vob.tag), text_value(vob.mounted ? "mounted" : "unmounted"),
                                     text_value(host_id_text(vob.uuid.bytes)),
                                     text_value(host_id_text(vob.family_oid.bytes)), text_value(vob.storage)};
        std::vector<Value> maps;
        for (const auto &[pattern, replacement] : vob.pool_maps)
            maps.push_back(list_value({text_value(pattern), text_value(replacement)}, '\t'));
        if (listing.format != Listing::HUMAN) {
            values.push_back(list_value(maps, '\n'));
            listing.row(values);
            continue;
        }
        // Each pool map on a line of its own below its VOB.
        listing.row(values);
        for (const Value &map : maps)
            listing.row({text_value(""), text_value("pool map"), map.items[0], map.items[1]});
    }
    listing.finish();
    return 0;
}

int lscred(const Args &args)
{
    // Lists the credentials registry, with the group list shown as comma-joined numbers.
    return list_records<HostCred>(args, {"uid", "gid", "groups", "tick"}, host_cred_list, [](const HostCred &cred) {
        return std::vector<Value>{number_value(cred.uid), number_value(cred.gid), ids_value(cred.groups),
                                  number_value(cred.tick)};
    });
}

int lsgrouporder(const Args &args)
{
    // Lists the group-list orders; the logon session is shown through host_luid_text.
    return list_records<HostGroupOrder>(args, {"logon_session", "uid", "groups"}, host_group_order_list,
                                        [](const HostGroupOrder &order) {
                                            return std::vector<Value>{text_value(host_luid_text(order.luid)),
                                                                      number_value(order.uid), ids_value(order.groups)};
                                        });
}

int lsprimary(const Args &args)
{
    return list_records<HostPrimaryGroup>(args, {"pid", "start", "gid"}, host_primary_group_list,
                                          [](const HostPrimaryGroup &record) {
                                              return std::vector<Value>{number_value(record.pid),
                                                                        number_value(record.start),
                                                                        number_value(record.gid)};
                                          });
}

int lssession(const Args &args)
{
    // Lists the sessions; the reference time is shown as UTC text and the state as "open" or
    // "free".
    return list_records<HostSession>(args, {"number", "view", "reference_time", "state"}, host_session_list,
                                     [](const HostSession &session) {
                                         return std::vector<Value>{number_value(session.number),
                                                                   text_value(session.view_tag),
                                                                   text_value(utc(session.ref_time)),
                                                                   text_value(session.open ? "open" : "free")};
                                     });
}

int lsbuild(const Args &args)
{
    // Lists the builds. The build handle is shown as its two numbers joined by a dot: {3, 7} gives
    // "3.7". Start and end are stored as text and read with atoll, so a text that is not a number
    // shows as the epoch. The end is shown only for an ended build; any other state gets "-".
    return list_records<HostBuild>(
        args, {"number", "target", "view", "handle", "status", "start", "end", "command"}, host_build_list,
        [](const HostBuild &build) {
            return std::vector<Value>{
                number_value(build.number),
                text_value(build.target),
                text_value(build.view_tag),
                text_value(std::to_string(build.build_handle[0]) + "." + std::to_string(build.build_handle[1])),
                build.state == HOST_BUILD_RUNNING      ? text_value("running")
                : build.state == HOST_BUILD_INCOMPLETE ? text_value("incomplete")
                                                       : number_value(build.status),
                text_value(utc(atoll(build.start.c_str()))),
                text_value(build.state == HOST_BUILD_ENDED ? utc(atoll(build.end.c_str())) : "-"),
                text_value(build.command)};
        });
}

int journal(const Args &args)
{
    const std::string &name = args.operands[0];
    std::string names;
    bool known = false;
    // The loop runs through every journal even after a match, so that `names` holds the full list
    // for the error message.
    for (const Journal &each : JOURNALS) {
        known = known || name == each.name;
        names += (names.empty() ? "" : ", ") + std::string(each.name);
    }
    if (!known)
        usage_error("'%s' is not a journal (%s)", field_text(name).c_str(), names.c_str());
    Listing listing(args, {"pid", "event", "details"});
    ready();
    // Streamed: a journal may be far larger than the memory it would take whole.
    int status = host_journal_each(name, [&](const std::vector<std::string> &fields) {
        // Human format bypasses the listing. Every field passes through field_text, the fields are
        // joined with tabs, and the line is printed as it arrives.
        if (listing.format == Listing::HUMAN) {
            std::string line;
            for (const std::string &field : fields)
                line += (line.empty() ? "" : "\t") + field_text(field);
            print(line + "\n");
        } else {
            const std::string &pid = fields[0];
            // A pid of digits only, such as "1234", is passed on as a number value with its text
            // kept as it is. An empty or non-digit pid stays text. The event is the second field,
            // or empty when there is none. All later fields become one tab-joined details value.
            bool digits = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
            std::vector<Value> details;
            for (size_t i = 2; i < fields.size(); i++)
                details.push_back(text_value(fields[i]));
            listing.row({digits ? Value{Value::NUMBER, pid, {}, ','} : text_value(pid),
                         text_value(fields.size() > 1 ? fields[1] : ""), list_value(details, '\t')});
        }
        // The callback returns -1 once output has failed.
        return output_failed() ? -1 : 0;
    });
    // A write failure is checked before the journal status, so it ends with 1 whatever
    // host_journal_each reported.
    if (output_failed())
        return 1;
    if (status != 0)
        refused("journal " + name, status);
    listing.finish();
    return 0;
}

int mksession(const Args &args)
{
    ready();
    HostTag tag;
    // A failed lookup is always reported with TBS_ST_VIEW_ERROR, not with the status host_tag_find
    // returned.
    if (host_tag_find(-1, args.operands[0], true, tag) != 0)
        refused("view tag " + args.operands[0], TBS_ST_VIEW_ERROR);
    uint32_t number = 0;
    int status = host_session_open(tag.name, number);
    if (status != 0)
        refused("build session", status);
    // The new session's number is printed alone on a line.
    print(std::to_string(number) + "\n");
    return 0;
}

int rmsession(const Args &args)
{
    // The number is parsed before ready(), so a bad operand is a usage error that never reaches
    // the host. Any nonzero status from freeing is reported as "(not open)".
    uint32_t number = number_operand(args.operands[0], "build session number");
    ready();
    int status = host_session_free(number);
    if (status != 0)
        refused("build session " + args.operands[0] + " (not open)", status);
    return 0;
}
