// Build sessions and the records of the builds run on the host.
#include "sessions.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "records.h"

// The host keeps the last KEPT freed sessions and builds, so that its
// registries stay small however many builds run.
enum { KEPT = 1000 };

// The sessions registry: "next\tN", then "number\tview tag\treference time\topen|free".
static bool parse_session(const std::string &line, HostSession &session)
{
    std::vector<std::string> f = host_fields(line);
    if (f.size() < 2 || f[0] == "next" || f[0].find_first_not_of("0123456789") != std::string::npos)
        return false;
    session.number = (uint32_t)strtoul(f[0].c_str(), nullptr, 10);
    session.view_tag = f[1];
    session.ref_time = f.size() > 2 ? strtoll(f[2].c_str(), nullptr, 10) : 0;
    session.open = f.size() < 4 || f[3] == "open";
    return true;
}

static std::string session_line(const HostSession &session)
{
    return host_line({std::to_string(session.number), session.view_tag, std::to_string(session.ref_time),
                      session.open ? "open" : "free"});
}

int host_session_open(const std::string &view_tag, uint32_t &number)
{
    if (!host_text_ok(view_tag))
        return TBS_ST_EINVAL;
    int status = host_registry_update("sessions", [&](std::vector<std::string> &lines) -> int {
        if (lines.empty() || host_fields(lines[0])[0] != "next")
            lines.insert(lines.begin(), "next\t1");
        number = (uint32_t)strtoul(host_fields(lines[0]).back().c_str(), nullptr, 10);
        if (number == 0)
            number = 1;   // session 0 means "none"
        lines[0] = "next\t" + std::to_string(number + 1);
        lines.push_back(session_line({number, view_tag, (int64_t)time(nullptr), true}));
        return 0;
    });
    if (status == 0)
        host_journal_append("session", {"open", std::to_string(number), view_tag});
    return status;
}

static void forget_oldest_freed(std::vector<std::string> &lines)
{
    size_t freed = 0, oldest = 0;
    for (size_t i = lines.size(); i-- > 0;) {
        HostSession session;
        if (parse_session(lines[i], session) && !session.open) {
            freed++;
            oldest = i;
        }
    }
    if (freed > KEPT)
        lines.erase(lines.begin() + oldest);
}

int host_session_free(uint32_t number)
{
    int status = host_registry_update("sessions", [&](std::vector<std::string> &lines) -> int {
        for (std::string &line : lines) {
            HostSession session;
            if (parse_session(line, session) && session.number == number && session.open) {
                session.open = false;
                line = session_line(session);
                forget_oldest_freed(lines);
                return 0;
            }
        }
        return (int)TBS_ST_NOT_FOUND;
    });
    if (status == 0)
        host_journal_append("session", {"free", std::to_string(number)});
    return status;
}

int host_session_list(std::vector<HostSession> &sessions)
{
    sessions.clear();
    std::vector<std::string> lines;
    int status = host_registry_read("sessions", lines);
    for (const std::string &line : lines) {
        HostSession session;
        if (parse_session(line, session))
            sessions.push_back(session);
    }
    return status;
}

int host_session_get(uint32_t number, HostSession &session)
{
    std::vector<HostSession> sessions;
    int status = host_session_list(sessions);
    for (const HostSession &each : sessions)
        if (status == 0 && each.number == number) {
            session = each;
            return 0;
        }
    return status != 0 ? status : (int)TBS_ST_NOT_FOUND;
}

bool host_session_is_open(uint32_t number)
{
    HostSession session;
    return host_session_get(number, session) == 0 && session.open;
}

// ---- builds --------------------------------------------------------------

std::string host_time_now()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char text[48];
    snprintf(text, sizeof text, "%lld.%06ld", (long long)now.tv_sec, now.tv_nsec / 1000);
    return text;
}

// The builds registry: "next\tN", then one line a build: number, target,
// view tag, build handle "session.build", command, status (the exit status,
// "running" or "incomplete"), start, end.
static std::string build_line(const HostBuild &build)
{
    std::string status = build.state == HOST_BUILD_RUNNING      ? "running"
                         : build.state == HOST_BUILD_INCOMPLETE ? "incomplete"
                                                                : std::to_string(build.status);
    return host_line({std::to_string(build.number), build.target, build.view_tag,
                      std::to_string(build.build_handle[0]) + "." + std::to_string(build.build_handle[1]),
                      host_field_escape(build.command), status, build.start, build.end});
}

static bool parse_build(const std::string &line, HostBuild &build)
{
    std::vector<std::string> f = host_fields(line);
    if (f.size() != 8 || f[0] == "next")
        return false;
    build.number = (uint32_t)strtoul(f[0].c_str(), nullptr, 10);
    build.target = f[1];
    build.view_tag = f[2];
    char *dot;
    build.build_handle[0] = (uint32_t)strtoul(f[3].c_str(), &dot, 10);
    build.build_handle[1] = *dot == '.' ? (uint32_t)strtoul(dot + 1, nullptr, 10) : 0;
    build.command = host_field_unescape(f[4]);
    build.state = f[5] == "running" ? HOST_BUILD_RUNNING : f[5] == "incomplete" ? HOST_BUILD_INCOMPLETE : HOST_BUILD_ENDED;
    build.status = build.state == HOST_BUILD_ENDED ? atoi(f[5].c_str()) : 0;
    build.start = f[6];
    build.end = f[7];
    return true;
}

int host_build_begin(HostBuild &build)
{
    if (!host_text_ok(build.target) || !host_text_ok(build.view_tag) || !host_text_ok(build.start) ||
        !host_text_ok(build.end))
        return TBS_ST_EINVAL;
    build.state = HOST_BUILD_RUNNING;
    uint32_t forgotten = 0;
    int status = host_registry_update("builds", [&](std::vector<std::string> &lines) -> int {
        if (lines.empty() || host_fields(lines[0])[0] != "next")
            lines.insert(lines.begin(), "next\t1");
        build.number = (uint32_t)strtoul(host_fields(lines[0]).back().c_str(), nullptr, 10);
        lines[0] = "next\t" + std::to_string(build.number + 1);
        lines.push_back(build_line(build));
        if (lines.size() > KEPT + 1) {
            forgotten = (uint32_t)strtoul(lines[1].c_str(), nullptr, 10);
            lines.erase(lines.begin() + 1);
        }
        return 0;
    });
    if (status == 0 && forgotten != 0)
        host_build_record_remove(forgotten);
    return status;
}

// Changes the line of build `number` that `change` accepts.
static int change_build(uint32_t number, const std::function<bool(HostBuild &)> &change)
{
    return host_registry_update("builds", [&](std::vector<std::string> &lines) -> int {
        for (std::string &line : lines) {
            HostBuild build;
            if (parse_build(line, build) && build.number == number) {
                if (!change(build))
                    return TBS_ST_NOT_FOUND;
                line = build_line(build);
                return 0;
            }
        }
        return TBS_ST_NOT_FOUND;
    });
}

int host_build_end(const HostBuild &build)
{
    if (!host_text_ok(build.end))
        return TBS_ST_EINVAL;
    if (host_library_fault("build-record"))
        return TBS_ST_ERROR;
    return change_build(build.number, [&](HostBuild &registered) {
        registered.state = HOST_BUILD_ENDED;
        registered.status = build.status;
        registered.end = build.end;
        return true;
    });
}

int host_build_mark_incomplete(uint32_t number)
{
    return change_build(number, [](HostBuild &registered) {
        if (registered.state != HOST_BUILD_RUNNING)
            return false;
        registered.state = HOST_BUILD_INCOMPLETE;
        return true;
    });
}

int host_build_list(std::vector<HostBuild> &builds)
{
    builds.clear();
    std::vector<std::string> lines;
    int status = host_registry_read("builds", lines);
    for (const std::string &line : lines) {
        HostBuild build;
        if (parse_build(line, build))
            builds.push_back(build);
    }
    return status;
}

bool host_library_fault(const char *name)
{
    static const char *const known[] = {"meters-start", "view-init", "audit-sync", "audit-stop",
                                        "audit-start", "set-bhandle", "session-open", "shared-tables",
                                        "oid-cache", "build-record", "build-raise"};
    static bool warned = false;
    const char *list = getenv("KELN_LIB_FAULTS");
    bool wanted = false;
    for (const char *at = list ? list : ""; *at;) {
        std::string item(at, strcspn(at, ","));
        wanted = wanted || item == name;
        bool ok = item.empty() || std::any_of(std::begin(known), std::end(known),
                                              [&](const char *each) { return item == each; });
        if (!ok && !warned) {
            fprintf(stderr, "kelnhost: unknown fault '%s' in KELN_LIB_FAULTS ignored\n", item.c_str());
            warned = true;
        }
        at += item.size() + (at[item.size()] == ',');
    }
    return wanted;
}
