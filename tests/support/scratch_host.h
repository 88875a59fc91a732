// A small host for the tests of the control probes.
#pragma once

#include <string>

#include "host.h"

// Makes the VOB /proj and a view tagged dev whose storage is `storage`
// (inside the test's scratch directory). 0, or the host's status.
inline int make_proj_vob_and_dev_view(const std::string &storage)
{
    HostVob vob;
    vob.tag = "proj";
    int status = host_vob_create(vob);
    if (status != 0)
        return status;
    HostView view;
    view.storage = storage;
    HostTag tag;
    tag.name = "dev";
    return host_view_create(view, &tag);
}
