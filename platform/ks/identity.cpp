// The host's name, and its users and groups as security identifiers.
#include "ks.h"

#include <grp.h>
#include <pwd.h>
#include <string.h>

#include <string>
#include <vector>

#include "host.h"

// Revision 1, two sub-authorities, identifier authority 22 (big-endian),
// then the kind and the id (little-endian).
static const unsigned char UNIX_SID_HEAD[8] = {1, 2, 0, 0, 0, 0, 0, 22};

// Writes value as four bytes, lowest first; for example 0x00000102 becomes 02 01 00 00.
static void put32(unsigned char *at, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        at[i] = (unsigned char)(value >> (8 * i));
}

static uint32_t get32(const unsigned char *at)
{
    // Reads the bytes back in put32's order; the top byte is cast first so shifting it into bit 31
    // stays unsigned.
    return at[0] | at[1] << 8 | at[2] << 16 | (uint32_t)at[3] << 24;
}

extern "C" void credutl_unix_sid(int kind, uint32_t id, void *sid)
{
    unsigned char *bytes = static_cast<unsigned char *>(sid);
    // Clearing all 34 bytes first leaves bytes 16 to 33 zero, as the binary slot requires.
    memset(bytes, 0, CREDUTL_SID_SIZE);
    memcpy(bytes, UNIX_SID_HEAD, sizeof UNIX_SID_HEAD);
    put32(bytes + 8, (uint32_t)kind);
    put32(bytes + 12, id);
}

extern "C" int credutl_sid_unix_id(const void *sid, int kind, uint32_t *id)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(sid);
    // A null, a different header or a different kind gives 0 and leaves *id untouched.
    if (sid == nullptr || memcmp(bytes, UNIX_SID_HEAD, sizeof UNIX_SID_HEAD) != 0 || get32(bytes + 8) != (uint32_t)kind)
        return 0;
    *id = get32(bytes + 12);
    return 1;
}

extern "C" const char *sysutl_myhostname(void)
{
    // The static string keeps the returned text alive after return; each call overwrites it.
    static std::string name;
    name = host_name();
    return name.c_str();
}

// The name of a user or group from the system's databases, or null.
static const char *account_name(const void *sid, int kind, int form, int flags, std::string &name)
{
    uint32_t id;
    // Only form 2 with flags 0 is served; anything else yields null.
    if (form != 2 || flags != 0 || !credutl_sid_unix_id(sid, kind, &id))
        return nullptr;
    // An entry whose strings overflow these 16384 bytes makes the lookup fail, so the name comes
    // back null.
    std::vector<char> buffer(16384);
    char *found = nullptr;
    if (kind == CREDUTL_UNIX_USER) {
        struct passwd entry, *result = nullptr;
        if (getpwuid_r(id, &entry, buffer.data(), buffer.size(), &result) == 0 && result)
            found = result->pw_name;
    } else {
        struct group entry, *result = nullptr;
        if (getgrgid_r(id, &entry, buffer.data(), buffer.size(), &result) == 0 && result)
            found = result->gr_name;
    }
    if (found == nullptr)
        return nullptr;
    name = found;
    return name.c_str();
}

extern "C" const char *sysutl_usid_to_user(const void *sid, int form, int flags)
{
    // Each function has its own static name, so a user name and a group name can be held at the
    // same time.
    static std::string name;
    return account_name(sid, CREDUTL_UNIX_USER, form, flags, name);
}

extern "C" const char *sysutl_gsid_to_group(const void *sid, int form, int flags)
{
    static std::string name;
    return account_name(sid, CREDUTL_UNIX_GROUP, form, flags, name);
}
