// The host's cache tunables: fixed defaults that the host state may override.
#include "adm.h"

#include <stddef.h>
#include <stdlib.h>
#include <strings.h>

#include <string>
#include <vector>

#include "host.h"

// One entry of the defaults table: is_flag picks whether offset counts into the CacheFlags or the
// Tunables structure, and value is what is written there as a 32-bit integer when no override
// names the label.
struct Tunable {
    const char *label;
    bool is_flag;
    size_t offset;
    int32_t value;
};

// Every field listed here is written as an int32_t at its offset, so each must be a 32-bit field
// of the structure its is_flag picks. Labels are matched exactly when overrides are read, but
// case-insensitively when one is set.
static const Tunable defaults[] = {
    {"MNODEMAX", false, offsetof(Tunables, mnodemax), 4096},
    {"DNCDIRMAX", false, offsetof(Tunables, dncdirmax), 1024},
    {"DNCREGMAX", false, offsetof(Tunables, dncregmax), 4096},
    {"DNCNOENTMAX", false, offsetof(Tunables, dncnoentmax), 2048},
    {"VOBFREEMAX", false, offsetof(Tunables, vobfreemax), 200},
    {"CVPFREEMAX", false, offsetof(Tunables, cvpfreemax), 400},
    {"RPCHANDLES", false, offsetof(Tunables, rpchandles), 5},
    {"RDDIR_BLOCKS", false, offsetof(Tunables, rddir_blocks), 4},
    {"VOBFREEMIN", false, offsetof(Tunables, vobfreemin), 25},
    {"CVPFREEMIN", false, offsetof(Tunables, cvpfreemin), 50},
    {"AGE_CVP_TIME", false, offsetof(Tunables, age_cvp_time), 600},
    {"VOBHASHTAB_SZ", false, offsetof(Tunables, vobhashtab_sz), 256},
    {"CVPHASHTAB_SZ", false, offsetof(Tunables, cvphashtab_sz), 512},
    {"DNCHASHTAB_SZ", false, offsetof(Tunables, dnchashtab_sz), 1024},
    {"THREADHASHTAB_SZ", false, offsetof(Tunables, threadhashtab_sz), 128},
    {"PROCHASHTAB_SZ", false, offsetof(Tunables, prochashtab_sz), 128},
    {"LARGEINIT", false, offsetof(Tunables, largeinit), 0},
    {"attrcache", true, offsetof(CacheFlags, attrcache), 1},
    {"cto", true, offsetof(CacheFlags, cto), 1},
    {"dncache", true, offsetof(CacheFlags, dncache), 1},
    {"rlcache", true, offsetof(CacheFlags, rlcache), 1},
    {"rvcache", true, offsetof(CacheFlags, rvcache), 1},
};

// The defaults with what the host overrides. Only an override that the host
// does not hold falls back to its default: a registry that cannot be read
// (damaged, or a state directory that is refused) fails the whole call.
extern "C" int adm_keln_get_default_tunables(Tunables *tunables, CacheFlags *flags)
{
    *tunables = Tunables{};
    *flags = CacheFlags{};
    std::vector<std::string> overrides;
    // A failed read returns at once, leaving both structures zero-initialized, with version and
    // size unset.
    int status = host_registry_read("tunables", overrides);
    if (status != 0)
        return status;
    tunables->version = 1;
    tunables->size = sizeof(Tunables);
    for (const Tunable &each : defaults) {
        int32_t value = each.value;
        // Every override line is checked with no early exit, so when a label appears twice the
        // later line wins: lines "RPCHANDLES 8" then "RPCHANDLES 12" leave rpchandles at 12.
        // strtol reads base 10, and text with no leading digits gives 0.
        for (const std::string &line : overrides) {
            std::vector<std::string> f = host_fields(line);   // a label and a 32-bit number
            if (f[0] == each.label)
                value = (int32_t)strtol(f[1].c_str(), nullptr, 10);
        }
        char *base = each.is_flag ? reinterpret_cast<char *>(flags) : reinterpret_cast<char *>(tunables);
        *reinterpret_cast<int32_t *>(base + each.offset) = value;
    }
    return 0;
}

extern "C" int adm_keln_set_default_tunable(const char *label, int32_t value)
{
    // A null label, or one that matches no entry, gives TBS_ST_EINVAL. A match passes on the
    // table's own spelling, so "mnodemax" is set as "MNODEMAX".
    for (const Tunable &each : defaults)
        if (label != nullptr && strcasecmp(label, each.label) == 0)
            return host_tunable_set(each.label, value);
    return TBS_ST_EINVAL;
}

extern "C" const char *const *adm_keln_tunable_labels(void)
{
    // The array has one slot more than the table. Being static it starts zeroed, and that last
    // slot is never written, so the list always ends with a null pointer.
    static const char *labels[sizeof defaults / sizeof defaults[0] + 1];
    for (size_t i = 0; i < sizeof defaults / sizeof defaults[0]; i++)
        labels[i] = defaults[i].label;
    return labels;
}
