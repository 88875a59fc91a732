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
#include "sessions.h"

struct cr_shared_tables {
    std::string path;
};

extern "C" cr_tables cr_utl_create_shared_tables(int flags, const char *dir, int reserved1, int reserved2,
                                                  int reserved3)
{
    if (flags != 1 || dir == nullptr || reserved1 || reserved2 || reserved3 || host_library_fault("shared-tables") ||
        host_ready() != 0)
        return nullptr;
    std::string folder = std::string(host_state_dir()) + "/shared-tables";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return nullptr;
    static unsigned serial = 0;
    std::string path = folder + "/" + std::to_string(getpid()) + "." + std::to_string(++serial);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    std::string text = std::string(dir) + "\n";
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    if (close(fd) != 0 || !ok) {
        unlink(path.c_str());
        return nullptr;
    }
    return new cr_shared_tables{path};
}

extern "C" void cr_utl_destroy_shared_tables(cr_tables *tables)
{
    if (tables == nullptr || *tables == nullptr)
        return;
    unlink((*tables)->path.c_str());
    delete *tables;
    *tables = nullptr;
}

extern "C" void libzelmocm_print_verid(void) { ks_print_verid("libzelmocm"); }
