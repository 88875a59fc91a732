// Shared tables of a build: a file of the host state that names the build's
// directory, there from creation to destruction.
#include "cm.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host.h"
#include "ks.h"
#include "runs.h"
#include "sessions.h"

struct cr_shared_tables {
    std::string name, path;
};

// The tables are named after the run that made them (never after its pid,
// which a run in another pid namespace may share), and held by it: what a
// run killed before it destroyed them is taken back by the next mend.
extern "C" cr_tables cr_utl_create_shared_tables(int flags, const char *dir, int reserved1, int reserved2,
                                                  int reserved3)
{
    if (flags != 1 || dir == nullptr || reserved1 || reserved2 || reserved3 || host_library_fault("shared-tables") ||
        host_ready() != 0 || host_run_id().empty())
        return nullptr;
    std::string folder = std::string(host_state_dir()) + "/shared-tables";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return nullptr;
    static unsigned serial = 0;
    std::string name = host_run_id() + "." + std::to_string(++serial), path = folder + "/" + name;
    if (host_run_hold(HOST_RUN_TABLES, name) != 0)
        return nullptr;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    std::string text = std::string(dir) + "\n";
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    if (!ok) {
        if (fd >= 0)
            unlink(path.c_str());
        host_run_release(HOST_RUN_TABLES, name);
        return nullptr;
    }
    return new cr_shared_tables{name, path};
}

extern "C" void cr_utl_destroy_shared_tables(cr_tables *tables)
{
    if (tables == nullptr || *tables == nullptr)
        return;
    unlink((*tables)->path.c_str());
    host_run_release(HOST_RUN_TABLES, (*tables)->name);
    delete *tables;
    *tables = nullptr;
}

extern "C" void libzelmocm_print_verid(void) { ks_print_verid("libzelmocm"); }
