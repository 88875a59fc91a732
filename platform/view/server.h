// What a view handle holds: the view server's address, the view's storage
// and the build handle that the caller set on it.
#pragma once

#include <stdint.h>

#include <string>

struct view_server {
    std::string addr;
    std::string storage;
    uint32_t build_handle[2] = {0, 0};
};
