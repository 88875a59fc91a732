// Helpers of the file-system tests' command-line cases.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"

using Env = std::vector<std::pair<std::string, std::string>>;

// The sorted entry names of a directory, without "." and "..".
inline std::vector<std::string> entries(const std::string &path)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(path.c_str())) {
        while (struct dirent *entry = readdir(dir))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Runs kelnprobe in the scratch directory.
inline RunResult probe(const ScratchDir &scratch, const std::vector<std::string> &args, const Env &env = {},
                       const std::string &input = "")
{
    RunOptions options;
    options.env = env;
    options.input = input;
    return run_program(scratch, program_path("kelnprobe"), args, options);
}

// A directory of its own on the memory file system at /dev/shm, removed with
// everything in it at the end, for work that a disk makes slow; path() is
// empty when there is no writable tmpfs there with `free_bytes` free.
class MemoryDir {
public:
    explicit MemoryDir(unsigned long long free_bytes = 0)
    {
        struct statfs fs;
        char where[] = "/dev/shm/kelntest.XXXXXX";
        if (statfs("/dev/shm", &fs) == 0 && fs.f_type == 0x01021994 /* tmpfs */ &&
            (unsigned long long)fs.f_bavail * fs.f_bsize >= free_bytes && mkdtemp(where) != nullptr)
            path_ = where;
    }
    ~MemoryDir()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    MemoryDir(const MemoryDir &) = delete;
    MemoryDir &operator=(const MemoryDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};
