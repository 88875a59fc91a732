// Cleanup frames and raises of the kernel services: a library that meets a
// failure it cannot return raises it, and the innermost frame that a caller
// registered gets control back through its setjmp buffer.
#include "ks.h"

#include <stdio.h>

static pfm_frame *innermost = nullptr;     // the chain runs through words[0]
static pfm_frame *raised_frame = nullptr;  // the frame a raise has just reached

enum : uintptr_t { FRAME_REGISTERED = 0x52454731, FRAME_RAISED = 0x52414953 };

extern "C" int pfm_cleanup_start(pfm_frame *frame, int flags)
{
    (void)flags;
    if (frame == raised_frame && frame != nullptr && frame->words[1] == FRAME_RAISED) {
        raised_frame = nullptr;
        frame->words[1] = 0;
        return 1;
    }
    frame->words[0] = reinterpret_cast<uintptr_t>(innermost);
    frame->words[1] = FRAME_REGISTERED;
    innermost = frame;
    return 0;
}

extern "C" void pfm_cleanup_rls(pfm_frame *frame)
{
    for (pfm_frame **link = &innermost; *link != nullptr;
         link = reinterpret_cast<pfm_frame **>(&(*link)->words[0]))
        if (*link == frame) {
            *link = reinterpret_cast<pfm_frame *>(frame->words[0]);
            frame->words[0] = 0;
            frame->words[1] = 0;
            return;
        }
}

extern "C" void pfm_raise(int status)
{
    pfm_frame *frame = innermost;
    if (frame == nullptr) {
        imsg_print(IMSG_ERROR, "Unhandled raise of status %d; stopping\n", -1, status);
        pfm_exit(1);
    }
    innermost = reinterpret_cast<pfm_frame *>(frame->words[0]);
    frame->words[0] = 0;
    frame->words[1] = FRAME_RAISED;
    raised_frame = frame;
    longjmp(frame->env, status != 0 ? status : 1);
}
