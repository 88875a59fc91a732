// Journals of the host: events that a driver would act on, kept so that a
// later process (a test, kelnhost) can see what arrived.
#include "host.h"

#include <errno.h>
#include <fcntl.h>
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
    int status = host_ready();
    if (status != 0)
        return status;
    // One write in append mode: the lines of concurrent writers never mix,
    // and an event costs the same however long the journal has grown.
    int fd;
    status = host_state_open(journal_registry(journal), O_WRONLY | O_APPEND | O_CREAT, fd);
    if (status != 0)
        return status;
    std::string line = host_line(event) + "\n";
    ssize_t written = write(fd, line.data(), line.size());
    int error = written < 0 ? errno : written != (ssize_t)line.size() ? EIO : 0;
    close(fd);
    return error != 0 ? host_errno_status(error) : 0;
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
