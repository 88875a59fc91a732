// Socket addresses in text form.
#include "ks.h"

#include <stdio.h>

#include "host.h"

extern "C" char *sysutl_sockaddr_to_str(const void *sockaddr, size_t size, char *buffer)
{
    if (buffer == nullptr || size == 0)
        return buffer;
    // snprintf cuts the address text to size-1 bytes and terminates it. A null address prints as
    // "none".
    snprintf(buffer, size, "%s", sockaddr ? host_addr_from_sockaddr(sockaddr).c_str() : "none");
    return buffer;
}
