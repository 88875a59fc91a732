// The processes of the host, from /proc.
#include "nt.h"

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

extern "C" uint32_t GetCurrentProcessId(void) { return (uint32_t)getpid(); }

extern "C" int EnumProcesses(uint32_t *ids, uint32_t size, uint32_t *returned)
{
    if (ids == nullptr || returned == nullptr) {
        errno = EINVAL;
        return 0;
    }
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    std::vector<uint32_t> found;
    while (struct dirent *entry = readdir(proc)) {
        char *end;
        unsigned long pid = strtoul(entry->d_name, &end, 10);
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9' && *end == '\0' && pid <= UINT32_MAX)
            found.push_back((uint32_t)pid);
    }
    closedir(proc);
    std::sort(found.begin(), found.end());
    // As many ids as fit; a full buffer tells the caller that more may exist.
    size_t count = std::min<size_t>(found.size(), size / sizeof(uint32_t));
    std::copy_n(found.begin(), count, ids);
    *returned = (uint32_t)(count * sizeof(uint32_t));
    return 1;
}
