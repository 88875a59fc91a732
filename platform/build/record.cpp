// The record of an audited build: what its tracer saw, folded into one entry
// for each kind and path, with the files the build made and removed again
// kept apart.
#include "record.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "host.h"

// Folds the tracer's events into one Seen entry per path (a bit for each kind, whether the path
// was there at its first event, whether the build made it) and a set of rename, link and symlink
// pairs. finish then looks at each path on disk and treats a path the build made, that was not
// there before and is gone now, as a temporary. It drops paths that are shown as "" and existing
// devices, and gives each remaining kind its own entry, with a version while the file exists. The
// pairs follow, and the result is sorted. not_audited empties both collections, so finish then
// carries only the reason.
static const char *const kind_names[] = {HOST_RECORD_KINDS};
// Each kind is a bit of Seen::kinds and an index into kind_names, so this order must match
// HOST_RECORD_KINDS; the static_assert checks only the count.
enum Kind { EXEC, READ, WRITE, REMOVE, RMDIR, MKDIR, RENAME, LINK, SYMLINK, READLINK, ABSENT, TEMPORARY, KINDS };
static_assert(sizeof kind_names / sizeof kind_names[0] == KINDS);

// The first event on a path says whether it was there before the build.
AuditRecord::Seen &AuditRecord::seen(const std::string &path, bool existed)
{
    // try_emplace leaves an existing entry as it is, so later `existed` values are ignored:
    // write(p, false) followed by read(p) keeps existed false.
    return paths_.try_emplace(path, Seen{0, existed, false}).first->second;
}

void AuditRecord::made(const std::string &path, bool existed) { seen(path, existed).made = true; }

void AuditRecord::saw(int kind, const std::string &path, bool existed) { seen(path, existed).kinds |= 1u << kind; }

void AuditRecord::exec(const std::string &program) { saw(EXEC, program, true); }
void AuditRecord::read(const std::string &path) { saw(READ, path, true); }
void AuditRecord::readlink(const std::string &path) { saw(READLINK, path, true); }
void AuditRecord::absent(const std::string &path) { saw(ABSENT, path, false); }
void AuditRecord::write(const std::string &path, bool existed)
{
    saw(WRITE, path, existed);
    // Setting made lets finish call the file temporary if the build later removes it.
    made(path, existed);
}

void AuditRecord::mkdir(const std::string &path)
{
    saw(MKDIR, path, false);
    made(path, false);
}

void AuditRecord::remove(const std::string &path) { saw(REMOVE, path, true); }
void AuditRecord::rmdir(const std::string &path) { saw(RMDIR, path, true); }

void AuditRecord::rename(const std::string &from, const std::string &to, bool to_existed)
{
    // The source gets no kind bit, only an entry, so finish records no event for it but can still
    // count it among the temporaries.
    seen(from, true);
    made(to, to_existed);
    pairs_.emplace(RENAME, from, to);
}

void AuditRecord::link(const std::string &existing, const std::string &added)
{
    seen(existing, true);
    made(added, false);
    pairs_.emplace(LINK, existing, added);
}

void AuditRecord::symlink(const std::string &target, const std::string &link)
{
    // The target is link text rather than a resolved path, so it is not entered in paths_.
    made(link, false);
    pairs_.emplace(SYMLINK, target, link);
}

void AuditRecord::not_audited(const std::string &why)
{
    // Only the first reason is kept; later calls still clear what was gathered since.
    if (why_not_.empty())
        why_not_ = why;
    paths_.clear();
    pairs_.clear();
}

namespace {

// How a path is shown: inside a view's storage as the view shows it, the
// host's own state and process files not at all ("").
class Shown {
public:
    Shown()
    {
        char real[PATH_MAX];
        // Resolving the state directory lets it match the resolved paths the tracer reports; if
        // realpath fails, the name is used unresolved.
        state_ = realpath(host_state_dir(), real) ? real : host_state_dir();
    }
    std::string operator()(const std::string &path) const
    {
        if (path.compare(0, 6, "/proc/") == 0)
            return "";
        char object[PATH_MAX + 256];
        if (host_object_pathname(path.c_str(), object, sizeof object) == 0 && path != object)
            return object;
        // The prefix must end at a name boundary: with state "/s", "/s" and "/s/x" are hidden but
        // "/sx" is not.
        if (path.compare(0, state_.size(), state_) == 0 && (path.size() == state_.size() || path[state_.size()] == '/'))
            return "";
        return path;
    }

private:
    std::string state_;
};

// The version of a file as the build left it: the identity xstat gives a
// file in a VOB, size and modification time of any other.
std::vector<std::string> version_of(const std::string &path, const std::string &shown, bool follow)
{
    HostObject object;
    if (shown != path && host_object_lookup(shown.c_str(), follow ? 0 : 0x1, object) == 0 && object.in_vob) {
        tbs_oid_t element, version;
        host_object_oids(object, element, version);
        return {"vob", host_id_text(element.bytes), host_id_text(version.bytes)};
    }
    struct stat st;
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0)
        return {};
    char time[48];
    // Seconds and nanoseconds, e.g. 12 s and 5 ns give "12.000000005".
    snprintf(time, sizeof time, "%lld.%09ld", (long long)st.st_mtim.tv_sec, (long)st.st_mtim.tv_nsec);
    return {"file", std::to_string((long long)st.st_size), time};
}

bool is_device(const struct stat &st)
{
    return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

} // namespace

HostBuildRecord AuditRecord::finish() const
{
    HostBuildRecord record;
    record.audited = audited();
    record.not_audited_why = why_not_;
    Shown shown;
    std::set<std::string> temporaries;
    for (const auto &[path, seen] : paths_) {
        std::string name = shown(path);
        struct stat st;
        bool exists = lstat(path.c_str(), &st) == 0;
        // For example, mkdir(p) followed by rmdir(p): made, not existed before, and lstat fails
        // now.
        bool temporary = seen.made && !seen.existed && !exists;
        if (temporary)
            temporaries.insert(path);
        // A hidden path is still added to temporaries first, so the pairs below can use it.
        if (name.empty() || (exists && is_device(st)))
            continue;
        if (temporary) {
            record.entries.push_back({kind_names[TEMPORARY], name, "", {}});
            continue;
        }
        for (int kind = 0; kind < KINDS; kind++) {
            // Reads of a directory that still exists are left out.
            if (!(seen.kinds & (1u << kind)) || (kind == READ && exists && S_ISDIR(st.st_mode)))
                continue;
            HostRecordEntry entry{kind_names[kind], name, "", {}};
            if (exists && (kind == EXEC || kind == READ || kind == WRITE || kind == READLINK))
                entry.version = version_of(path, name, kind != READLINK);
            record.entries.push_back(entry);
        }
    }
    for (const auto &[kind, first, second] : pairs_) {
        // A symlink's first element is text, so only the link needs to be temporary; rename and
        // link need both ends temporary.
        bool temporary = temporaries.contains(second) && (kind == SYMLINK || temporaries.contains(first));
        std::string to = shown(second), from = kind == SYMLINK ? first : shown(first);
        if (!temporary && !to.empty() && !from.empty())
            record.entries.push_back({kind_names[kind], from, to, {}});
    }
    // Sorting makes the order independent of the unordered_map's iteration order.
    std::sort(record.entries.begin(), record.entries.end());
    return record;
}
