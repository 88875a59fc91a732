// The runs registry: one line for each thing a live process holds,
// "run id<TAB>kind<TAB>what", and a lock "run.ID.lock" that the process holds
// for as long as it lives.
#include "runs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "host.h"
#include "sessions.h"

static const char RUNS[] = "runs";

static std::string run_lock_name(const std::string &id) { return "run." + id; }
static std::string state_path(const std::string &name) { return std::string(host_state_dir()) + "/" + name; }

static std::string id;
static int lock = -1;

// The run's lock, taken on first use. A mend that found the lock file unheld
// between its creation and the lock may have removed it: then the lock is on
// a file that no one else can find, and the run takes another name.
static int take_run_lock()
{
    for (int attempt = 0; lock < 0 && attempt < 3; attempt++) {
        unsigned char bytes[16];
        host_id_random(bytes);
        std::string name = host_id_text(bytes);
        int fd;
        int status = host_lock(run_lock_name(name), fd);
        if (status != 0)
            return status;
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_nlink > 0) {
            id = name;
            lock = fd;
        } else {
            host_unlock(fd);
        }
    }
    return lock >= 0 ? 0 : TBS_ST_ERROR;
}

const std::string &host_run_id()
{
    take_run_lock();
    return id;
}

int host_run_hold(const std::string &kind, const std::string &what)
{
    if (!host_text_ok(what))
        return TBS_ST_EINVAL;
    int status = take_run_lock();
    if (status != 0)
        return status;
    return host_registry_update(RUNS, [&](std::vector<std::string> &lines) {
        lines.push_back(host_line({id, kind, what}));
        return 0;
    });
}

void host_run_release(const std::string &kind, const std::string &what)
{
    if (lock < 0)
        return;
    const std::string line = host_line({id, kind, what});
    bool last = false;
    host_registry_update(RUNS, [&](std::vector<std::string> &lines) {
        std::erase(lines, line);
        last = std::none_of(lines.begin(), lines.end(),
                            [&](const std::string &each) { return host_fields(each)[0] == id; });
        return 0;
    });
    // Holding nothing more, the run lets its lock go; a later hold takes a new one.
    if (last) {
        unlink(state_path(run_lock_name(id) + ".lock").c_str());
        host_unlock(lock);
        lock = -1;
        id.clear();
    }
}

// Whether the run still lives: its lock file is there and held. A dead run's
// lock file is removed (while this process holds it, so that no run can be
// holding it).
static bool run_lives(const std::string &run)
{
    const std::string path = state_path(run_lock_name(run) + ".lock");
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!held)
        unlink(path.c_str());
    close(fd);
    return held;
}

// Gives back one thing a dead run held.
static void take_back(const std::string &kind, const std::string &what)
{
    uint32_t number = (uint32_t)strtoul(what.c_str(), nullptr, 10);
    if (kind == HOST_RUN_SESSION) {
        host_session_free(number);
    } else if (kind == HOST_RUN_BUILD) {
        host_build_mark_incomplete(number);
    } else if (kind == HOST_RUN_TABLES && what.find('/') == std::string::npos && what != ".." && what != ".") {
        struct stat st;
        std::string folder = state_path("shared-tables");
        if (lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            unlink((folder + "/" + what).c_str());
    }
}

// Lock files of runs that died before they held anything.
static void remove_unheld_run_locks(const std::set<std::string> &registered)
{
    DIR *dir = opendir(host_state_dir());
    std::vector<std::string> runs;
    while (struct dirent *entry = dir ? readdir(dir) : nullptr) {
        std::string name = entry->d_name;
        if (name.size() > 9 && name.compare(0, 4, "run.") == 0 && name.compare(name.size() - 5, 5, ".lock") == 0)
            runs.push_back(name.substr(4, name.size() - 9));
    }
    if (dir)
        closedir(dir);
    for (const std::string &run : runs)
        if (!registered.contains(run))
            run_lives(run);
}

int host_mend_runs()
{
    std::set<std::string> registered;
    int status = host_registry_hold(RUNS, [&](std::vector<std::string> &lines) {
        std::vector<std::string> kept;
        std::set<std::string> live, dead;
        for (size_t i = 0; i < lines.size(); i++) {
            const std::string &line = lines[i];
            std::vector<std::string> f = host_fields(line);
            if (f.size() != 3)
                return host_refuse(HOST_ST_DAMAGED,
                                   state_path(RUNS) + " line " + std::to_string(i + 1) + ": damaged, cannot be read");
            registered.insert(f[0]);
            if (!live.contains(f[0]) && !dead.contains(f[0]))
                (run_lives(f[0]) ? live : dead).insert(f[0]);
            if (live.contains(f[0]))
                kept.push_back(line);
            else
                take_back(f[1], f[2]);
        }
        return kept.size() == lines.size() ? 0 : host_registry_write(RUNS, kept);
    });
    if (status == 0)
        remove_unheld_run_locks(registered);
    return status;
}
