// What a live process holds: the lock file "run.ID.lock" of the state
// directory, held for as long as the process lives, lists it, one
// "kind<TAB>what" line a thing, each written before the thing is made. Only
// the process writes it; a mend reads it once the lock is free, that is once
// the process has died.
#include "runs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host.h"
#include "sessions.h"

static std::string lock_name(const std::string &run) { return "run." + run + ".lock"; }

static std::string id;
static int lock = -1;
static int holding = 0;   // things held and not given back yet

// The run's lock, taken on first use. A mend that found the lock file unheld
// between its creation and the lock has removed it: then the lock is on a
// file that no one else can find, and the run takes another name.
static int take_run_lock()
{
    for (int attempt = 0; lock < 0 && attempt < 3; attempt++) {
        unsigned char bytes[16];
        host_id_random(bytes);
        std::string name = host_id_text(bytes);
        int fd;
        int status = host_lock("run." + name, fd);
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
    std::string line = host_line({kind, what}) + "\n";
    ssize_t written = write(lock, line.data(), line.size());
    if (written != (ssize_t)line.size())
        return host_errno_status(written < 0 ? errno : EIO);
    holding++;
    return 0;
}

// Holding nothing more, the run lets its lock go; a later hold takes a new
// one. (What was given back is not struck from the list: taking it back
// again is harmless, as sessions and builds are never numbered again.)
void host_run_release(const std::string &, const std::string &)
{
    if (lock < 0 || holding == 0 || --holding > 0)
        return;
    host_state_remove(lock_name(id));
    host_unlock(lock);
    lock = -1;
    id.clear();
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
        int folder;
        if (host_state_subdir("shared-tables", folder) == 0) {
            unlinkat(folder, what.c_str(), 0);
            close(folder);
        }
    }
}

// Takes back what the run held when its lock is free (the run has died), and
// removes its lock file, holding it so that no run can be holding it.
static void take_back_if_dead(const std::string &run)
{
    int fd;
    if (host_state_open(lock_name(run), O_RDWR, fd) != 0)
        return;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        std::string text;
        char chunk[4096];
        for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
            text.append(chunk, n);
        // A line cut short by the death names what was not made yet.
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            std::vector<std::string> f = host_fields(text.substr(at, end - at));
            if (f.size() == 2)
                take_back(f[0], f[1]);
        }
        host_state_remove(lock_name(run));
    }
    close(fd);
}

int host_mend_runs()
{
    int state;
    DIR *dir = host_state_subdir(".", state) == 0 ? fdopendir(state) : nullptr;
    std::vector<std::string> runs;
    while (struct dirent *entry = dir ? readdir(dir) : nullptr) {
        std::string name = entry->d_name;
        if (name.size() > 9 && name.compare(0, 4, "run.") == 0 && name.compare(name.size() - 5, 5, ".lock") == 0)
            runs.push_back(name.substr(4, name.size() - 9));
    }
    if (dir)
        closedir(dir);
    for (const std::string &run : runs)
        take_back_if_dead(run);
    return 0;
}
