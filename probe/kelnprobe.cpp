// kelnprobe: the file-system test driver.
#include "ks.h"
#include "probe.h"

int main(int argc, char **argv)
{
    pfm_exit(probe_main(argc, argv));
}
