// What an audited build did, as its tracer sees it, and the record of it that
// the host keeps. Paths are absolute and resolved as the kernel resolved them;
// each is counted once however often the build touched it.
#pragma once

#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

#include "records.h"

class AuditRecord {
public:
    // A program run (and the interpreter of a script).
    void exec(const std::string &program);
    // Opened for reading; a symbolic link read.
    void read(const std::string &path);
    void readlink(const std::string &path);
    // Looked for in vain.
    void absent(const std::string &path);
    // Opened for writing, created or truncated; `existed` when it was there before.
    void write(const std::string &path, bool existed);
    void mkdir(const std::string &path);
    void remove(const std::string &path);
    void rmdir(const std::string &path);
    void rename(const std::string &from, const std::string &to, bool to_existed);
    void link(const std::string &existing, const std::string &added);
    // `target` as the link holds it.
    void symlink(const std::string &target, const std::string &link);

    // The build could not be audited (the first reason is kept); what was
    // seen before is dropped.
    void not_audited(const std::string &why);
    bool audited() const { return why_not_.empty(); }

    // The record as the host keeps it: files the build made and removed again
    // apart as temporaries, each file that is left with its version (the
    // object identity of a file in a VOB, size and time of any other), and
    // neither the host's own state nor devices and process files.
    HostBuildRecord finish() const;

private:
    struct Seen {
        unsigned kinds = 0;
        bool existed = true;   // there before the build first touched it
        bool made = false;     // made by the build
    };
    Seen &seen(const std::string &path, bool existed);
    void saw(int kind, const std::string &path, bool existed);
    void made(const std::string &path, bool existed);

    std::unordered_map<std::string, Seen> paths_;
    std::set<std::tuple<int, std::string, std::string>> pairs_;   // rename, link, symlink
    std::string why_not_;
};
