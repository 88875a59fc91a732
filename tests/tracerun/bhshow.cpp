// Test fixture: prints the calling process's build handle, reference time,
// process flags and audit file as the driver keeps them, one line.
#include <stdio.h>

#include "keln.h"

int main()
{
    int status = 0;
    keln_handle root = keln_view_root_open(&status);
    if (root == 0)
        return 1;
    BhInfo bh{};
    uint32_t flags = 0;
    char file[1024] = "";
    strbuf audit{file, 0, sizeof file};
    pnpair none{};
    int call = 0, op1 = 0, op2 = 0, op3 = 0;
    keln_cmd(root, &call, &op1, CMD_GETBH, 0, &none, &bh, sizeof bh);
    keln_cmd(root, &call, &op2, CMD_GET_PROC_FLAGS, 0, &none, &flags, sizeof flags);
    keln_cmd(root, &call, &op3, CMD_GET_AUDIT_FILE, 0, &none, &audit, sizeof audit);
    if (op1 || op2 || op3)
        return 1;
    printf("handle %x.%x ref %d flags %x audit %s\n", bh.build_session_id, bh.build_id, bh.ref_time.sec, flags,
           file);
    return 0;
}
