// Journals of the host: events that a driver would act on, kept so that a
// later process (a test, kelnhost) can see what arrived.
#include "host.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static std::string journal_registry(const std::string &journal) { return "journal." + journal; }

int host_journal_append(const std::string &journal, const std::vector<std::string> &fields)
{
    std::vector<std::string> event{std::to_string(getpid())};
    for (const std::string &field : fields)
        event.push_back(host_field_escape(field));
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

int host_journal_each(const std::string &journal, const std::function<int(const std::vector<std::string> &event)> &each)
{
    int status = host_ready();
    if (status != 0)
        return status;
    const std::string path = std::string(host_state_dir()) + "/" + journal_registry(journal);
    int fd;
    status = host_state_open(journal_registry(journal), O_RDONLY | O_CLOEXEC, fd);
    if (status == host_errno_status(ENOENT))
        return 0;
    if (status != 0)
        return status;
    FILE *file = fdopen(fd, "r");
    if (file == nullptr) {
        close(fd);
        return host_errno_status(ENOMEM);
    }
    // One line at a time: a journal may grow far larger than memory wants.
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    for (unsigned long long number = 1; status == 0 && (length = getline(&line, &capacity, file)) > 0; number++) {
        if (line[length - 1] != '\n' || memchr(line, '\0', length) != nullptr)
            status = host_refuse(HOST_ST_DAMAGED, path + " line " + std::to_string(number) + ": damaged, cannot be read");
        else {
            std::vector<std::string> event = host_fields(std::string(line, length - 1));
            for (std::string &field : event)
                field = host_field_unescape(field);
            status = each(event);
        }
    }
    if (status == 0 && ferror(file))
        status = host_refuse(host_errno_status(errno), path + ": " + strerror(errno));
    free(line);
    fclose(file);
    return status;
}

int host_journal_read(const std::string &journal, std::vector<std::vector<std::string>> &events)
{
    events.clear();
    int status = host_journal_each(journal, [&](const std::vector<std::string> &event) {
        events.push_back(event);
        return 0;
    });
    if (status != 0)
        events.clear();
    return status;
}
