// Journals of the host: events that a driver would act on, kept so that a
// later process (a test, kelnhost) can see what arrived.
#include "host.h"

#include <unistd.h>

static std::string journal_registry(const std::string &journal) { return "journal." + journal; }

int host_journal_append(const std::string &journal, const std::vector<std::string> &fields)
{
    std::vector<std::string> event{std::to_string(getpid())};
    for (const std::string &field : fields) {
        if (!host_text_ok(field))
            return TBS_ST_EINVAL;
        event.push_back(field);
    }
    return host_registry_update(journal_registry(journal), [&](std::vector<std::string> &lines) {
        lines.push_back(host_line(event));
        return 0;
    });
}

int host_journal_read(const std::string &journal, std::vector<std::vector<std::string>> &events)
{
    events.clear();
    std::vector<std::string> lines;
    int status = host_registry_read(journal_registry(journal), lines);
    for (const std::string &line : lines)
        events.push_back(host_fields(line));
    return status;
}
