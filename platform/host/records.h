/* The record of an audited build, stored with the build: whether the build
 * was audited (and why not), then what it did, one entry for each program
 * run and each file read, written, removed, renamed, linked or looked for in
 * vain. The record of build N is the registry "build.N", written whole or not
 * at all; the host forgets it with its build. */
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

/* Kinds of entries. `temporary` is a file the build made and removed again:
 * neither an input nor an output of the build. */
#define HOST_RECORD_KINDS "exec", "read", "write", "remove", "rmdir", "mkdir", "rename", "link", "symlink", \
                          "readlink", "absent", "temporary"

struct HostRecordEntry {
    std::string kind;
    std::string path;
    std::string path2;   /* the second path of rename (to), link (new) and symlink (the link) */
    /* The version of the file as the build left it: {"vob", element OID,
     * version OID} for a file in a VOB, {"file", size, modification time as
     * seconds.nanoseconds} for any other file; empty when there is none. */
    std::vector<std::string> version;
};
/* Entries are compared by kind and paths; their versions aside. */
bool operator<(const HostRecordEntry &a, const HostRecordEntry &b);

struct HostBuildRecord {
    bool audited = true;
    std::string not_audited_why;
    std::vector<HostRecordEntry> entries;   /* sorted by kind, then path */
};

int host_build_record_write(uint32_t number, const HostBuildRecord &record);
/* 0 and the record; TBS_ST_NOT_FOUND when the build has none. */
int host_build_record_read(uint32_t number, HostBuildRecord &record);
void host_build_record_remove(uint32_t number);
