// The process's surroundings: its current directory and the system's shell.
#include "ks.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int fileutl_getcwd(char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0) {
        errno = EINVAL;
        return EINVAL;
    }
    if (getcwd(buffer, size) == nullptr) {
        buffer[0] = '\0';
        return errno ? errno : ERANGE;
    }
    return 0;
}

extern "C" int sysutl_get_shell_info(const char **shell, void *reserved1, void *reserved2, void *reserved3)
{
    *shell = nullptr;
    if (reserved1 || reserved2 || reserved3)
        return EINVAL;
    const char *name = getenv("COMSPEC");
    if (name == nullptr)
        name = "/bin/sh";
    struct stat st;
    if (name[0] == '\0')
        return ENOENT;
    if (stat(name, &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode) || access(name, X_OK) != 0)
        return EACCES;
    *shell = name;
    return 0;
}
