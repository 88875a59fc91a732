// The process's surroundings: its current directory and the system's shell.
#include "ks.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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

extern "C" const char *sysutl_command_interpreter(void)
{
    const char *comspec = getenv("COMSPEC");
    return comspec != nullptr && comspec[0] != '\0' ? comspec : "/bin/sh";
}

// How deeply the runs of the command interpreter nest, counted in the
// environment that the interpreter inherits.
static const char NESTED_RUNS[] = "ZNTO_NESTED_RUNS";

extern "C" int sysutl_enter_nested_run(void)
{
    const char *text = getenv(NESTED_RUNS);
    long depth = text != nullptr ? strtol(text, nullptr, 10) : 0;
    if (depth < 0)
        depth = 0;
    if (depth >= SYSUTL_MAX_NESTED_RUNS)
        return ELOOP;
    setenv(NESTED_RUNS, std::to_string(depth + 1).c_str(), 1);
    return 0;
}

// 0 when `path` is an executable regular file, else an errno value.
static int executable(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return errno;
    return S_ISREG(st.st_mode) && access(path, X_OK) == 0 ? 0 : EACCES;
}

extern "C" int sysutl_get_shell_info(const char **shell, void *reserved1, void *reserved2, void *reserved3)
{
    *shell = nullptr;
    if (reserved1 || reserved2 || reserved3)
        return EINVAL;
    const char *name = sysutl_command_interpreter();
    int error = ENOENT;
    if (strchr(name, '/') != nullptr) {
        error = executable(name);
    } else {
        // A bare name is looked for along PATH, as the shell will be run.
        const char *path = getenv("PATH");
        for (const char *at = path ? path : ""; error != 0 && *at;) {
            size_t length = strcspn(at, ":");
            std::string candidate = std::string(at, length) + "/" + name;
            error = length ? executable(candidate.c_str()) : ENOENT;
            at += length + (at[length] == ':');
        }
    }
    if (error == 0)
        *shell = name;
    return error;
}
