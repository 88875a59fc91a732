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

// The sessions and builds registries start with a counter line, "next\tN":
// the number that the next session or build gets.
static bool parse_counter(const std::string &line, uint32_t &next)
{
    // Splits the counter line into fields; it must be exactly "next" and a decimal from 1 to
    // UINT32_MAX, so a zero counter counts as damaged, not as a fresh start.
    std::vector<std::string> f = host_fields(line);
    uint64_t value;
    if (f.size() != 2 || f[0] != "next" || !host_decimal(f[1], UINT32_MAX, value) || value == 0)
        return false;
    next = (uint32_t)value;
    return true;
}

// The next number of a registry whose other lines `number_of` reads, and the
// counter moved on: a new registry gets its counter line, and no number in
// use is given again even when the counter was set back.
static int take_number(const char *registry, std::vector<std::string> &lines,
                       uint32_t (*number_of)(const std::string &line), uint32_t &number)
{
    // A missing or unreadable counter becomes "next\t1" at the front, and any line that was first
    // moves to index 1, so the scan below still sees it. Example: counter "next\t5" with builds 3
    // and 7 gives max(5, 4, 8) = 8, so 8 is taken and the counter becomes "next\t9".
    uint32_t next = 1;
    if (lines.empty() || !parse_counter(lines[0], next))
        lines.insert(lines.begin(), "next\t1");
    for (size_t i = 1; i < lines.size(); i++)
        next = std::max(next, number_of(lines[i]) + 1);
    // Refused here because the counter written below is next + 1, which would not fit in 32 bits
    // once next reaches UINT32_MAX.
    if (next == UINT32_MAX)
        return host_refuse(TBS_ST_ERROR, std::string(host_state_dir()) + "/" + registry + ": no number left");
    number = next;
    lines[0] = "next\t" + std::to_string(next + 1);
    return 0;
}

// A signed decimal number of 64 bits.
static bool parse_seconds(const std::string &text, int64_t &seconds)
{
    uint64_t value;
    // The bool indexes the substring: true skips one leading '-', false keeps the whole text. So
    // "-12" gives 12, then -12, and "12" gives 12.
    bool negative = !text.empty() && text[0] == '-';
    if (!host_decimal(text.substr(negative), INT64_MAX, value))
        return false;
    seconds = negative ? -(int64_t)value : (int64_t)value;
    return true;
}

// A session line: "number\tview tag\treference time\topen|free".
static bool parse_session(const std::string &line, HostSession &session)
{
    // The number must be non-zero, because number_of uses 0 to mean "not a session line". The view
    // tag must not be empty.
    std::vector<std::string> f = host_fields(line);
    uint64_t number;
    if (f.size() != 4 || !host_decimal(f[0], UINT32_MAX, number) || number == 0 || f[1].empty() ||
        !parse_seconds(f[2], session.ref_time) || (f[3] != "open" && f[3] != "free"))
        return false;
    session.number = (uint32_t)number;
    session.view_tag = f[1];
    session.open = f[3] == "open";
    return true;
}

// The number of a session's or build's line; 0 for the counter line.
template <typename Record, bool (*parse)(const std::string &, Record &)>
static uint32_t number_of(const std::string &line)
{
    // Any line the parser refuses yields 0, so in take_number it adds nothing beyond the counter's
    // own floor of 1.
    Record record;
    return parse(line, record) ? record.number : 0;
}

// A line that the registry can hold: a record or the counter.
template <typename Record, bool (*parse)(const std::string &, Record &)>
static bool line_ok(const std::string &line)
{
    // Used by host_session_line_ok and host_build_line_ok below, so the registry's counter line
    // passes for either registry.
    Record record;
    uint32_t next;
    return parse(line, record) || parse_counter(line, next);
}

bool host_session_line_ok(const std::string &line) { return line_ok<HostSession, parse_session>(line); }

static std::string session_line(const HostSession &session)
{
    // The view tag is written unescaped, which is why host_session_open refuses any tag that
    // host_text_ok rejects.
    return host_line({std::to_string(session.number), session.view_tag, std::to_string(session.ref_time),
                      session.open ? "open" : "free"});
}

int host_session_open(const std::string &view_tag, uint32_t &number)
{
    // An empty tag would write a line that parse_session later refuses.
    if (view_tag.empty() || !host_text_ok(view_tag))
        return TBS_ST_EINVAL;
    // The number is taken and the line appended in the same update. The journal is written only
    // after the update has succeeded.
    int status = host_registry_update("sessions", [&](std::vector<std::string> &lines) -> int {
        int taken = take_number("sessions", lines, number_of<HostSession, parse_session>, number);
        if (taken == 0)
            lines.push_back(session_line({number, view_tag, (int64_t)time(nullptr), true}));
        return taken;
    });
    if (status == 0)
        host_journal_append("session", {"open", std::to_string(number), view_tag});
    return status;
}

static void forget_oldest_freed(std::vector<std::string> &lines)
{
    // Scans from the end, so after the loop `oldest` is the index of the first freed line. Only
    // one line is dropped because each free adds only one freed session, so the count passes KEPT
    // by at most one.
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
        // Only an open session matches, so freeing a session twice returns TBS_ST_NOT_FOUND. The
        // loop returns straight after forget_oldest_freed, because its erase may invalidate the
        // iteration.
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
    // The read status is passed back as it is; the counter line and damaged lines are both
    // skipped.
    sessions.clear();
    std::vector<std::string> lines;
    int status = host_registry_read("sessions", lines);
    for (const std::string &line : lines) {
        HostSession session;
        if (parse_session(line, session))   // every other line is the counter
            sessions.push_back(session);
    }
    return status;
}

int host_session_get(uint32_t number, HostSession &session)
{
    std::vector<HostSession> sessions;
    int status = host_session_list(sessions);
    // The status is checked inside the loop, so a failed read never yields a match and its status
    // is returned instead.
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
    // False both for a freed session and when the session cannot be read or found.
    return host_session_get(number, session) == 0 && session.open;
}

// ---- builds --------------------------------------------------------------

std::string host_time_now()
{
    // Seconds, then microseconds padded to six digits: tv_sec 12 with tv_nsec 5000000 gives
    // "12.005000".
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char text[48];
    snprintf(text, sizeof text, "%lld.%06ld", (long long)now.tv_sec, now.tv_nsec / 1000);
    return text;
}

// The builds registry: "next\tN", then one line a build: number, target,
// view tag, build handle "session.build", command (escaped), status (the
// exit status, "running" or "incomplete"), start and end
// ("seconds.microseconds").
static std::string build_line(const HostBuild &build)
{
    // The status column holds the exit status only for an ended build; otherwise it holds the
    // state's word.
    std::string status = build.state == HOST_BUILD_RUNNING      ? "running"
                         : build.state == HOST_BUILD_INCOMPLETE ? "incomplete"
                                                                : std::to_string(build.status);
    return host_line({std::to_string(build.number), build.target, build.view_tag,
                      std::to_string(build.build_handle[0]) + "." + std::to_string(build.build_handle[1]),
                      host_field_escape(build.command), status, build.start, build.end});
}

static bool parse_build(const std::string &line, HostBuild &build)
{
    // A time is a decimal count of seconds, with an optional fraction after one dot, as
    // host_time_now writes it.
    auto time_ok = [](const std::string &text) {
        uint64_t part;
        size_t dot = text.find('.');
        return host_decimal(text.substr(0, dot), INT64_MAX, part) &&
               (dot == std::string::npos || host_decimal(text.substr(dot + 1), UINT32_MAX, part));
    };
    std::vector<std::string> f = host_fields(line);
    uint64_t number, session, id;
    int64_t status = 0;
    // The dot is looked up only when there are eight fields, so f[3] is never read out of range.
    size_t dot = f.size() == 8 ? f[3].find('.') : std::string::npos;
    if (f.size() != 8 || !host_decimal(f[0], UINT32_MAX, number) || number == 0 || f[1].empty() ||
        dot == std::string::npos || !host_decimal(f[3].substr(0, dot), UINT32_MAX, session) ||
        !host_decimal(f[3].substr(dot + 1), UINT32_MAX, id) || !time_ok(f[6]))
        return false;
    // Any other status text means the build ended, and further down it must then parse as a signed
    // 32-bit exit status.
    build.state = f[5] == "running" ? HOST_BUILD_RUNNING : f[5] == "incomplete" ? HOST_BUILD_INCOMPLETE : HOST_BUILD_ENDED;
    // The end may be empty only while the build is running or incomplete; an ended build must have
    // a valid end time.
    if (!time_ok(f[7]) && !(build.state != HOST_BUILD_ENDED && f[7].empty()))   // no end yet
        return false;
    if (build.state == HOST_BUILD_ENDED && (!parse_seconds(f[5], status) || status < INT32_MIN || status > INT32_MAX))
        return false;
    build.number = (uint32_t)number;
    build.target = f[1];
    build.view_tag = f[2];
    build.build_handle[0] = (uint32_t)session;
    build.build_handle[1] = (uint32_t)id;
    build.command = host_field_unescape(f[4]);
    build.status = (int)status;
    build.start = f[6];
    build.end = f[7];
    return true;
}

bool host_build_line_ok(const std::string &line) { return line_ok<HostBuild, parse_build>(line); }

int host_build_begin(HostBuild &build)
{
    if (build.target.empty() || !host_text_ok(build.target) || !host_text_ok(build.view_tag) ||
        !host_text_ok(build.start) || !host_text_ok(build.end))
        return TBS_ST_EINVAL;
    build.state = HOST_BUILD_RUNNING;
    // Set inside the callback and acted on only after the update has returned.
    uint32_t forgotten = 0;
    int status = host_registry_update("builds", [&](std::vector<std::string> &lines) -> int {
        int taken = take_number("builds", lines, number_of<HostBuild, parse_build>, build.number);
        if (taken != 0)
            return taken;
        lines.push_back(build_line(build));
        // KEPT + 1 counts the counter line. Builds are appended in order, so lines[1] is the
        // oldest build, and exactly one is dropped for each build begun.
        if (lines.size() > KEPT + 1) {
            forgotten = number_of<HostBuild, parse_build>(lines[1]);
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
    // The first line with the number decides. If `change` refuses it, the result is
    // TBS_ST_NOT_FOUND and the line is left unchanged.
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
    // When KELN_LIB_FAULTS names "build-record", the end is refused before the registry is
    // touched.
    if (host_library_fault("build-record"))
        return host_refuse(TBS_ST_ERROR, "");
    return change_build(build.number, [&](HostBuild &registered) {
        // Overwrites whatever state is registered, so a build marked incomplete by a mend can
        // still be ended afterwards.
        registered.state = HOST_BUILD_ENDED;
        registered.status = build.status;
        registered.end = build.end;
        return true;
    });
}

int host_build_mark_incomplete(uint32_t number)
{
    return change_build(number, [](HostBuild &registered) {
        // Only a running build becomes incomplete; a build that ended before the mend keeps its
        // status.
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
        if (parse_build(line, build))   // every other line is the counter
            builds.push_back(build);
    }
    return status;
}

// Reads KELN_LIB_FAULTS as a comma-separated list of names and reports whether `name` is among
// them. Empty items such as the one in "a,,b" are skipped. An unknown name is warned about at most
// once per process, and only the first unknown one is shown.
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
        // Moves past the item and its comma if there is one; at the end of the list the character
        // after the item is the terminating NUL, which ends the loop.
        at += item.size() + (at[item.size()] == ',');
    }
    return wanted;
}
