// kelnhost showbuild and diffbuild: what a build did, as its audit recorded
// it, and what differs between two builds.
#include "builds.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "host.h"
#include "records.h"
#include "sessions.h"

static uint32_t build_number(const char *command, const std::string &text)
{
    char *end;
    errno = 0;
    unsigned long number = strtoul(text.c_str(), &end, 10);
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || number == 0 ||
        number > UINT32_MAX)
        usage_error("%s: '%s' is not a build number", command, text.c_str());
    return (uint32_t)number;
}

static HostBuild find_build(uint32_t number)
{
    std::vector<HostBuild> builds;
    int status = host_build_list(builds);
    if (status != 0)
        refused(std::string("host state ") + host_state_dir(), status);
    for (const HostBuild &build : builds)
        if (build.number == number)
            return build;
    refused("build " + std::to_string(number), TBS_ST_NOT_FOUND);
}

// The build's record. A build without one (it is running, incomplete, or
// ran before builds were recorded) or, when `audited` is asked for, one whose
// record says it was not audited is refused; false when there is none to show.
static bool record_of(const HostBuild &build, bool audited, HostBuildRecord &record)
{
    int status = host_build_record_read(build.number, record);
    const std::string name = "build " + std::to_string(build.number);
    if (status == TBS_ST_NOT_FOUND && !audited)
        return false;
    if (status == TBS_ST_NOT_FOUND) {
        fprintf(stderr, "kelnhost: %s has no record%s\n", name.c_str(),
                build.state == HOST_BUILD_INCOMPLETE ? ": it is incomplete (its process ended before the build did)"
                : build.state == HOST_BUILD_RUNNING  ? ": it is still running"
                                                     : "");
        exit(1);
    }
    if (status != 0)
        refused(name, status);
    if (audited && !record.audited) {
        fprintf(stderr, "kelnhost: %s was not audited: %s\n", name.c_str(),
                host_field_escape(record.not_audited_why).c_str());
        exit(1);
    }
    return true;
}

static std::string version_text(const std::vector<std::string> &version)
{
    if (version.size() != 3)
        return "";
    if (version[0] == "vob")
        return "version " + version[2] + " (element " + version[1] + ")";
    size_t dot = version[2].find('.');
    std::string when = utc(atoll(version[2].c_str()));
    if (dot != std::string::npos)
        when.insert(when.size() - 1, version[2].substr(dot));
    return "size " + version[1] + ", modified " + when;
}

static const std::map<std::string, const char *> headings = {
    {"exec", "Programs run"},          {"read", "Files read"},
    {"write", "Files written"},        {"remove", "Files removed"},
    {"rmdir", "Directories removed"},  {"mkdir", "Directories made"},
    {"rename", "Renamed (from, to)"},  {"link", "Linked (existing, new)"},
    {"symlink", "Symbolic links made (target, link)"}, {"readlink", "Symbolic links read"},
    {"absent", "Looked for and not found"}, {"temporary", "Made and removed again (temporaries)"},
};

static std::string entry_text(const HostRecordEntry &entry)
{
    std::string text = host_field_escape(entry.path);
    if (!entry.path2.empty())
        text += "\t" + host_field_escape(entry.path2);
    return text;
}

int showbuild(int argc, char **argv)
{
    bool tsv = argc > 0 && strcmp(argv[0], "--tsv") == 0;
    if (argc != (tsv ? 2 : 1))
        usage_error("%s", "showbuild: one build number is needed");
    uint32_t number = build_number("showbuild", argv[tsv ? 1 : 0]);
    ready();
    HostBuild build = find_build(number);
    HostBuildRecord record;
    bool recorded = record_of(build, tsv, record);
    if (tsv) {
        for (const HostRecordEntry &entry : record.entries)
            printf("%s\t%s\n", entry.kind.c_str(), entry_text(entry).c_str());
        return 0;
    }
    printf("Build %u of %s in view %s: ", build.number, build.target.c_str(), build.view_tag.c_str());
    if (build.state == HOST_BUILD_RUNNING)
        printf("running\n");
    else if (build.state == HOST_BUILD_INCOMPLETE)
        printf("incomplete (its process ended before the build did)\n");
    else
        printf("status %d\n", build.status);
    printf("Command: %s\n", host_field_escape(build.command).c_str());
    if (!recorded && build.state == HOST_BUILD_ENDED)
        printf("No record of what it did.\n");
    if (!record.audited)
        printf("Not audited: %s\n", host_field_escape(record.not_audited_why).c_str());
    std::string kind;
    for (const HostRecordEntry &entry : record.entries) {
        if (entry.kind != kind) {
            kind = entry.kind;
            printf("%s:\n", headings.at(kind));
        }
        std::string version = version_text(entry.version);
        printf("  %s%s%s\n", entry_text(entry).c_str(), version.empty() ? "" : "\t", version.c_str());
    }
    return 0;
}

// The paths a build made or changed: what it read of them is no input.
static std::set<std::string> outputs(const HostBuildRecord &record)
{
    std::set<std::string> made;
    for (const HostRecordEntry &entry : record.entries)
        if (entry.kind == "write" || entry.kind == "mkdir" || entry.kind == "symlink" || entry.kind == "remove")
            made.insert(entry.kind == "symlink" ? entry.path2 : entry.path);
        else if (entry.kind == "rename" || entry.kind == "link")
            made.insert(entry.path2);
    return made;
}

int diffbuild(int argc, char **argv)
{
    if (argc != 2)
        usage_error("%s", "diffbuild: two build numbers are needed");
    uint32_t first = build_number("diffbuild", argv[0]), second = build_number("diffbuild", argv[1]);
    ready();
    HostBuildRecord a, b;
    record_of(find_build(first), true, a);
    record_of(find_build(second), true, b);
    auto compared = [](const HostBuildRecord &record) {
        std::vector<HostRecordEntry> entries;
        std::copy_if(record.entries.begin(), record.entries.end(), std::back_inserter(entries),
                     [](const HostRecordEntry &entry) { return entry.kind != "temporary"; });
        return entries;
    };
    std::vector<HostRecordEntry> in_a = compared(a), in_b = compared(b), only_a, only_b;
    std::set_difference(in_a.begin(), in_a.end(), in_b.begin(), in_b.end(), std::back_inserter(only_a));
    std::set_difference(in_b.begin(), in_b.end(), in_a.begin(), in_a.end(), std::back_inserter(only_b));
    for (const auto &[number, only] : {std::pair{first, &only_a}, std::pair{second, &only_b}}) {
        if (!only->empty())
            printf("Only in build %u:\n", number);
        for (const HostRecordEntry &entry : *only)
            printf("  %s\t%s\n", entry.kind.c_str(), entry_text(entry).c_str());
    }
    // An input that both builds used, in another version.
    std::set<std::string> made_a = outputs(a), made_b = outputs(b);
    bool heading = false;
    for (const HostRecordEntry &entry : in_a) {
        auto other = std::lower_bound(in_b.begin(), in_b.end(), entry);
        if (other == in_b.end() || entry < *other || entry.version == other->version ||
            made_a.contains(entry.path) || made_b.contains(entry.path))
            continue;
        if (!heading)
            printf("Changed between build %u and build %u:\n", first, second);
        heading = true;
        printf("  %s\t%s\t%s\t%s\n", entry.kind.c_str(), entry_text(entry).c_str(), version_text(entry.version).c_str(),
               version_text(other->version).c_str());
    }
    return 0;
}
