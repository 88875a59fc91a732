// Metering: the program's run time and the time spent in each region, in
// microseconds, journalled when the program finishes.
#include "meters.h"

#include <time.h>

#include <string>
#include <vector>

#include "host.h"
#include "ks.h"
#include "sessions.h"

// since_us >= 0 marks a region as entered, so a nested enter or a repeated exit is ignored.
struct client_meters_region {
    std::string name;
    int entered = 0;
    long long inside_us = 0;
    long long since_us = -1; // when it was entered, -1 while outside
};

static std::string program;
static long long started_us;
// The regions belong to this list from creation until client_meters_finish_program deletes them.
static std::vector<client_meters_region *> regions;

static long long now_us()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The monotonic clock keeps changes to the wall clock out of the times. For example, 2 s and
    // 500000 ns give 2000000 + 500 = 2000500 µs.
    return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

extern "C" int client_meters_start_program(const char *name, int argc, char **argv, int flags)
{
    // A second start fails while a program name is set. Finishing clears the name and allows a new
    // start.
    if (name == nullptr || argc < 1 || argv == nullptr || flags != 0 || !program.empty() ||
        host_library_fault("meters-start"))
        return 1;
    program = name;
    started_us = now_us();
    return 0;
}

extern "C" client_meters_region_t client_meters_create_region(const char *name)
{
    regions.push_back(new client_meters_region{name ? name : ""});
    return regions.back();
}

extern "C" void client_meters_enter_region(client_meters_region_t region)
{
    if (region != nullptr && region->since_us < 0) {
        region->entered++;
        region->since_us = now_us();
    }
}

extern "C" void client_meters_exit_region(client_meters_region_t region)
{
    if (region != nullptr && region->since_us >= 0) {
        region->inside_us += now_us() - region->since_us;
        region->since_us = -1;
    }
}

extern "C" void client_meters_finish_program(void)
{
    if (program.empty())
        return;
    // The event holds "program", the name and the total µs, then one name=entries:µs entry per
    // region. Each region still entered is exited first, so its open span is counted.
    std::vector<std::string> event{"program", program, std::to_string(now_us() - started_us)};
    for (client_meters_region *region : regions) {
        client_meters_exit_region(region);
        event.push_back(region->name + "=" + std::to_string(region->entered) + ":" + std::to_string(region->inside_us));
        delete region;
    }
    regions.clear();
    host_journal_append("meters", event);
    program.clear();
}

extern "C" void libzelmoclient_meters_print_verid(void) { ks_print_verid("libzelmoclient_meters"); }
