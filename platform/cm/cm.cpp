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
    std::string name;   // in the state's shared-tables directory
};

// The tables are named after the run that made them (never after its pid,
// which a run in another pid namespace may share), and held by it: what a
// run killed before it destroyed them is taken back by the next mend.
extern "C" cr_tables cr_utl_create_shared_tables(int flags, const char *dir, int reserved1, int reserved2,
                                                  int reserved3)
{
    int folder;
    if (flags != 1 || dir == nullptr || reserved1 || reserved2 || reserved3 || host_library_fault("shared-tables") ||
        host_run_id().empty() || host_state_subdir("shared-tables", folder, 0700) != 0)
        return nullptr;
    static unsigned serial = 0;
    std::string name = host_run_id() + "." + std::to_string(++serial);
    int fd = host_run_hold(HOST_RUN_TABLES, name) == 0
                 ? openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)
                 : -1;
    bool ok = fd >= 0;
    if (ok) {
        std::string text = std::string(dir) + "\n";
        ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
        ok = close(fd) == 0 && ok;
        if (!ok)
            unlinkat(folder, name.c_str(), 0);
    }
    close(folder);
    if (!ok)
        host_run_release(HOST_RUN_TABLES, name);
    return ok ? new cr_shared_tables{name} : nullptr;
}

extern "C" void cr_utl_destroy_shared_tables(cr_tables *tables)
{
    if (tables == nullptr || *tables == nullptr)
        return;
    int folder;
    if (host_state_subdir("shared-tables", folder) == 0) {
        unlinkat(folder, (*tables)->name.c_str(), 0);
        close(folder);
    }
    host_run_release(HOST_RUN_TABLES, (*tables)->name);
    delete *tables;
    *tables = nullptr;
}

extern "C" void libzelmocm_print_verid(void) { ks_print_verid("libzelmocm"); }
