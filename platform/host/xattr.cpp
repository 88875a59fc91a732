// Extended attributes of objects, kept in the registry "xattrs" by the
// identity of the object's file.
#include "host.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

std::string host_object_identity(const HostObject &object)
{
    std::string key = std::to_string((unsigned long long)object.st.st_dev) + ":" +
                      std::to_string((unsigned long long)object.st.st_ino);
    // The birth time of the file that was looked at (the link itself or what
    // it points to); a file system that keeps none leaves the key as it is.
    for (int flags : {0, AT_SYMLINK_NOFOLLOW}) {
        struct statx sx;
        if (statx(AT_FDCWD, object.file.c_str(), flags, STATX_INO | STATX_BTIME, &sx) == 0 &&
            sx.stx_ino == object.st.st_ino && (sx.stx_mask & STATX_BTIME) != 0)
            return key + ":" + std::to_string((long long)sx.stx_btime.tv_sec) + "." +
                   std::to_string(sx.stx_btime.tv_nsec);
    }
    return key;
}

// An identity as host_object_identity makes it: "device:inode", then
// ":seconds.nanoseconds" of the birth time where the file system keeps one.
static bool identity_ok(const std::string &identity)
{
    const char *at = identity.c_str();
    auto digits = [&at] {
        const char *start = at;
        while (*at >= '0' && *at <= '9')
            at++;
        return at > start;
    };
    if (!digits() || *at++ != ':' || !digits())
        return false;
    if (*at == '\0')
        return true;
    if (*at++ != ':')
        return false;
    at += *at == '-';
    return digits() && *at++ == '.' && digits() && *at == '\0';
}

// A line of the registry: an identity, the attribute's type and its value.
bool host_xattr_line_ok(const std::string &line)
{
    std::vector<std::string> f = host_fields(line);
    uint64_t number;
    return f.size() == 3 && identity_ok(f[0]) && host_decimal(f[1], UINT32_MAX, number) &&
           host_decimal(f[2], UINT32_MAX, number);
}

void host_object_oids(const HostObject &object, tbs_oid_t &element, tbs_oid_t &version)
{
    std::string key = (object.in_vob ? host_id_text(object.vob.uuid.bytes) : "view-private") + ":" +
                      host_object_identity(object);
    host_id_derive(element.bytes, key);
    host_id_derive(version.bytes, key + "@" + std::to_string((long long)object.st.st_mtim.tv_sec) + "." +
                                      std::to_string(object.st.st_mtim.tv_nsec));
}

// The device and inode part of an identity.
static std::string file_part(const std::string &identity)
{
    size_t colon = identity.find(':');
    return identity.substr(0, identity.find(':', colon + 1));
}

int host_xattr_get(const HostObject &object, uint32_t type, uint32_t &value)
{
    std::vector<std::string> lines;
    int status = host_registry_read("xattrs", lines);
    if (status != 0)
        return status;
    std::string key = host_object_identity(object), kind = std::to_string(type);
    for (const std::string &line : lines) {
        std::vector<std::string> f = host_fields(line);
        if (f[0] == key && f[1] == kind) {
            value = (uint32_t)strtoul(f[2].c_str(), nullptr, 10);
            return 0;
        }
    }
    return TBS_ST_NOT_FOUND;
}

// Setting drops what an earlier file with the same inode number left.
int host_xattr_set(const HostObject &object, uint32_t type, uint32_t value)
{
    std::string key = host_object_identity(object), file = file_part(key), kind = std::to_string(type);
    std::string entry = host_line({key, kind, std::to_string(value)});
    return host_registry_update("xattrs", [&](std::vector<std::string> &lines) -> int {
        std::vector<std::string> kept;
        for (const std::string &line : lines) {
            std::vector<std::string> f = host_fields(line);
            bool same_file = f[0] == key;
            bool stale = !same_file && file_part(f[0]) == file;
            if (!(same_file && f[1] == kind) && !stale)
                kept.push_back(line);
        }
        kept.push_back(entry);
        lines = kept;
        return 0;
    });
}
