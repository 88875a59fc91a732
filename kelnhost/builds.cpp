// kelnhost showbuild and diffbuild: what a build did, as its audit recorded
// it, and what differs between two builds.
#include "kelnhost.h"

#include <errno.h>
#include <time.h>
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

// Parses a build-number operand, naming it "build number" in any complaint.
static uint32_t build_number(const std::string &text) { return number_operand(text, "build number"); }

// Looks for the build with this number among those that host_build_list reports. A failing list is
// refused with its status, and an unknown number is refused as not found.
static HostBuild find_build(uint32_t number)
{
    std::vector<HostBuild> builds;
    int status = host_build_list(builds);
    if (status != 0)
        refused_state(status);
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
    // With no record, and no audit required, the caller still prints what the build list knows.
    if (status == TBS_ST_NOT_FOUND && !audited)
        return false;
    if (status == TBS_ST_NOT_FOUND) {
        // The reason given depends on the build's state; an ended build gets no reason.
        fprintf(stderr, "kelnhost: %s has no record%s\n", name.c_str(),
                build.state == HOST_BUILD_INCOMPLETE ? ": it is incomplete (its process ended before the build did)"
                : build.state == HOST_BUILD_RUNNING  ? ": it is still running"
                                                     : "");
        exit(1);
    }
    // Any other read failure is refused with its status.
    if (status != 0)
        refused(name, status);
    if (audited && !record.audited) {
        fprintf(stderr, "kelnhost: %s was not audited: %s\n", name.c_str(),
                field_text(record.not_audited_why).c_str());
        exit(1);
    }
    return true;
}

// A version as showbuild prints it: "version V (element E)" for a file in a
// VOB, "size N, modified TIME" (UTC, to the nanosecond) for any other.
static std::string version_text(const std::vector<std::string> &version)
{
    // Anything but a three-part version prints as nothing, and the caller then leaves out the tab
    // before it.
    if (version.size() != 3)
        return "";
    if (version[0] == "vob")
        return "version " + version[2] + " (element " + version[1] + ")";
    // atoll stops at the dot, so "86400.25" gives 86400 whole seconds, formatted to the second;
    // the ".25" is then added from the text unchanged, just before the Z. When gmtime_r fails, the
    // time shows as "-".
    time_t seconds = (time_t)atoll(version[2].c_str());
    size_t dot = version[2].find('.');
    struct tm tm;
    char when[32] = "-";
    if (gmtime_r(&seconds, &tm) != nullptr)
        strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
    return "size " + version[1] + ", modified " + when + (dot == std::string::npos ? "" : version[2].substr(dot)) +
           "Z";
}

// The heading for each record kind. showbuild looks a kind up with at(), which throws
// std::out_of_range for any kind not listed here.
static const std::map<std::string, const char *> headings = {
    {"exec", "Programs run"},          {"read", "Files read"},
    {"write", "Files written"},        {"remove", "Files removed"},
    {"rmdir", "Directories removed"},  {"mkdir", "Directories made"},
    {"rename", "Renamed (from, to)"},  {"link", "Linked (existing, new)"},
    {"symlink", "Symbolic links made (target, link)"}, {"readlink", "Symbolic links read"},
    {"absent", "Looked for and not found"}, {"temporary", "Made and removed again (temporaries)"},
};

// The path, then a tab and the second path for the kinds that have two.
static std::string entry_text(const HostRecordEntry &entry)
{
    std::string text = field_text(entry.path);
    if (!entry.path2.empty())
        text += "\t" + field_text(entry.path2);
    return text;
}

// With the tsv option the build must be audited, and only its entries are printed, one
// kind-tab-paths line each. Otherwise showbuild prints a summary line and the command, a note when
// there is no record or no audit, and then the entries under headings, each with its version.
int showbuild(const Args &args)
{
    bool tsv = args.given("tsv");
    uint32_t number = build_number(args.operands[0]);
    ready();
    HostBuild build = find_build(number);
    HostBuildRecord record;
    // An audited record is required only for the tsv form, so the plain form still prints a build
    // that has no record.
    bool recorded = record_of(build, tsv, record);
    if (tsv) {
        for (const HostRecordEntry &entry : record.entries)
            print(entry.kind + "\t" + entry_text(entry) + "\n");
        return 0;
    }
    print("Build " + std::to_string(build.number) + " of " + field_text(build.target) + " in view " +
          field_text(build.view_tag) + ": " +
          (build.state == HOST_BUILD_RUNNING      ? std::string("running")
           : build.state == HOST_BUILD_INCOMPLETE ? std::string("incomplete (its process ended before the build did)")
                                                  : "status " + std::to_string(build.status)) +
          "\nCommand: " + field_text(build.command) + "\n");
    if (!recorded && build.state == HOST_BUILD_ENDED)
        print("No record of what it did.\n");
    if (!record.audited)
        print("Not audited: " + field_text(record.not_audited_why) + "\n");
    std::string kind;
    for (const HostRecordEntry &entry : record.entries) {
        // A heading is printed each time the kind differs from the previous entry's, so entries of
        // one kind share a heading only when they are adjacent.
        if (entry.kind != kind) {
            kind = entry.kind;
            print(std::string(headings.at(kind)) + ":\n");
        }
        std::string version = version_text(entry.version);
        print("  " + entry_text(entry) + (version.empty() ? "" : "\t") + version + "\n");
    }
    return 0;
}

// The paths a build made or changed: what it read of them is no input.
static std::set<std::string> outputs(const HostBuildRecord &record)
{
    // For a symbolic link the link made is path2, since path is its target; a rename or a link
    // makes its second path.
    std::set<std::string> made;
    for (const HostRecordEntry &entry : record.entries)
        if (entry.kind == "write" || entry.kind == "mkdir" || entry.kind == "symlink" || entry.kind == "remove")
            made.insert(entry.kind == "symlink" ? entry.path2 : entry.path);
        else if (entry.kind == "rename" || entry.kind == "link")
            made.insert(entry.path2);
    return made;
}

// Both builds must be audited. Entries other than temporaries are compared as sets, and
// set_difference needs both lists sorted by HostRecordEntry's operator<. The entries found in only
// one build are printed first, then the inputs present in both builds whose versions differ.
int diffbuild(const Args &args)
{
    uint32_t first = build_number(args.operands[0]), second = build_number(args.operands[1]);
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
    // The entries of a that no entry of b equals under operator<, kept in a's order.
    std::set_difference(in_a.begin(), in_a.end(), in_b.begin(), in_b.end(), std::back_inserter(only_a));
    std::set_difference(in_b.begin(), in_b.end(), in_a.begin(), in_a.end(), std::back_inserter(only_b));
    // Each build's list gets its heading only when it is not empty.
    for (const auto &[number, only] : {std::pair{first, &only_a}, std::pair{second, &only_b}}) {
        if (!only->empty())
            print("Only in build " + std::to_string(number) + ":\n");
        for (const HostRecordEntry &entry : *only)
            print("  " + entry.kind + "\t" + entry_text(entry) + "\n");
    }
    // An input that both builds used, in another version.
    std::set<std::string> made_a = outputs(a), made_b = outputs(b);
    bool heading = false;
    for (const HostRecordEntry &entry : in_a) {
        // The first entry of b not less than this one; it matches only when this entry is not less
        // than it either.
        auto other = std::lower_bound(in_b.begin(), in_b.end(), entry);
        // Paths that either build wrote, made, linked or removed are skipped as outputs, not
        // inputs.
        if (other == in_b.end() || entry < *other || entry.version == other->version ||
            made_a.contains(entry.path) || made_b.contains(entry.path))
            continue;
        // The heading comes once, before the first changed input.
        if (!heading)
            print("Changed between build " + std::to_string(first) + " and build " + std::to_string(second) + ":\n");
        heading = true;
        print("  " + entry.kind + "\t" + entry_text(entry) + "\t" + version_text(entry.version) + "\t" +
              version_text(other->version) + "\n");
    }
    return 0;
}
