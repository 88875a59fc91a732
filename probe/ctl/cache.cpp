// The host's default cache tunables and switches, and unmount-all.
#include "ctlprobes.h"

#include <stdio.h>

#include "adm.h"
#include "ctl.h"
#include "objects.h"

void getcache_run()
{
    Tunables tunables;
    CacheFlags flags;
    int status = adm_keln_get_default_tunables(&tunables, &flags);
    if (status != 0)
        probe_fatal(status, "get tunables failed");
    printf("LARGEINIT:\t%ld\n", (long)tunables.largeinit);
    printf("MNODEMAX:\t%ld\n", (long)tunables.mnodemax);
    printf("DNCDIRMAX:\t%ld\n", (long)tunables.dncdirmax);
    printf("DNCREGMAX:\t%ld\n", (long)tunables.dncregmax);
    printf("DNCNOENTMAX:\t%ld\n", (long)tunables.dncnoentmax);
    printf("VOBFREEMAX:\t%ld\n", (long)tunables.vobfreemax);
    printf("CVPFREEMAX:\t%ld\n", (long)tunables.cvpfreemax);
    printf("RPCHANDLES:\t%ld\n", (long)tunables.rpchandles);
    printf("RDDIR_BLOCKS:\t%ld\n", (long)tunables.rddir_blocks);
    printf("VOBFREEMIN:\t%ld\n", (long)tunables.vobfreemin);
    printf("CVPFREEMIN:\t%ld\n", (long)tunables.cvpfreemin);
    printf("AGE_CVP_TIME:\t%ld\n", (long)tunables.age_cvp_time);
    printf("VOBHASHTAB_SZ:\t%ld\n", (long)tunables.vobhashtab_sz);
    printf("CVPHASHTAB_SZ:\t%ld\n", (long)tunables.cvphashtab_sz);
    printf("DNCHASHTAB_SZ:\t%ld\n", (long)tunables.dnchashtab_sz);
    printf("THREADHASHTAB_SZ:\t%ld\n", (long)tunables.threadhashtab_sz);
    printf("PROCHASHTAB_SZ:\t%ld\n", (long)tunables.prochashtab_sz);
    auto state = [](int32_t value) { return value == 1 ? "enabled" : "disabled"; };
    printf("attrcache:\t%s\n", state(flags.attrcache));
    printf("cto:\t%s\n", state(flags.cto));
    printf("dncache:\t%s\n", state(flags.dncache));
    printf("rlcache:\t%s\n", state(flags.rlcache));
    printf("rvcache:\t%s\n", state(flags.rvcache));
    fflush(stdout);
}

void plain_request_run(int (*request)(keln_handle handle), const char *message)
{
    settings.calls_per_iteration = 1;
    keln_handle handle = probe_root_open(-1);
    int status = request(handle);
    if (status != 0)
        probe_fatal(status, "%s", message);
    probe_root_close(-1, handle);
}

// Counts its one request, so that -t rates it like the other probes.
void umountall_run() { plain_request_run(ctl_umountall, "umountall failed"); }
