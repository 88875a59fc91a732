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
    // One call fills both the tunables and the cache switches; a failure goes to probe_fatal, and
    // the values print even when settings.silent is set.
    int status = adm_keln_get_default_tunables(&tunables, &flags);
    if (status != 0)
        probe_fatal(status, "get tunables failed");
    printf("LARGEINIT:\t%d\n", tunables.largeinit);
    printf("MNODEMAX:\t%d\n", tunables.mnodemax);
    printf("DNCDIRMAX:\t%d\n", tunables.dncdirmax);
    printf("DNCREGMAX:\t%d\n", tunables.dncregmax);
    printf("DNCNOENTMAX:\t%d\n", tunables.dncnoentmax);
    printf("VOBFREEMAX:\t%d\n", tunables.vobfreemax);
    printf("CVPFREEMAX:\t%d\n", tunables.cvpfreemax);
    printf("RPCHANDLES:\t%d\n", tunables.rpchandles);
    printf("RDDIR_BLOCKS:\t%d\n", tunables.rddir_blocks);
    printf("VOBFREEMIN:\t%d\n", tunables.vobfreemin);
    printf("CVPFREEMIN:\t%d\n", tunables.cvpfreemin);
    printf("AGE_CVP_TIME:\t%d\n", tunables.age_cvp_time);
    printf("VOBHASHTAB_SZ:\t%d\n", tunables.vobhashtab_sz);
    printf("CVPHASHTAB_SZ:\t%d\n", tunables.cvphashtab_sz);
    printf("DNCHASHTAB_SZ:\t%d\n", tunables.dnchashtab_sz);
    printf("THREADHASHTAB_SZ:\t%d\n", tunables.threadhashtab_sz);
    printf("PROCHASHTAB_SZ:\t%d\n", tunables.prochashtab_sz);
    // Only 1 reads as enabled; 0, 2 or any other value prints as disabled.
    auto state = [](int32_t value) { return value == 1 ? "enabled" : "disabled"; };
    printf("attrcache:\t%s\n", state(flags.attrcache));
    printf("cto:\t%s\n", state(flags.cto));
    printf("dncache:\t%s\n", state(flags.dncache));
    printf("rlcache:\t%s\n", state(flags.rlcache));
    printf("rvcache:\t%s\n", state(flags.rvcache));
    // The whole table is flushed to stdout before the call returns.
    fflush(stdout);
}

void plain_request_run(int (*request)(keln_handle handle), const char *message)
{
    settings.calls_per_iteration = 1;
    // Kind -1 uses the plain view-root open and close, and the request receives only the open
    // handle.
    keln_handle handle = probe_root_open(-1);
    int status = request(handle);
    if (status != 0)
        probe_fatal(status, "%s", message);
    probe_root_close(-1, handle);
}

// Counts its one request, so that -t rates it like the other probes.
void umountall_run() { plain_request_run(ctl_umountall, "umountall failed"); }
