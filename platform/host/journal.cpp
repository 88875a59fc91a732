// Journals of the host: events that a driver would act on, kept so that a
// later process (a test, kelnhost) can see what arrived.
#include "host.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

static std::string journal_registry(const std::string &journal) { return "journal." + journal; }

// Writes `line` at the end of the journal open on fd, on a line of its own:
// a last line that a writer left cut short is closed first with a NUL byte,
// so that it reads as damage and never as the start of this event. The lock
// keeps writers from cutting into each other's lines.
static int append_line(int fd, const std::string &line)
{
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return errno;
    struct stat st;
    char last = '\n';
    if (fstat(fd, &st) != 0 || (st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) != 1))
        return errno;
    std::string text = last == '\n' ? line : std::string(1, '\0') + "\n" + line;
    for (size_t done = 0; done < text.size();) {
        ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno != EINTR)
            return errno;
        done += written > 0 ? written : 0;
    }
    return 0;
}

// An event that could not be written is said once for each journal, on
// standard error, besides the status that the caller gets.
static int refused(const std::string &path, int status, std::string why)
{
    static std::set<std::string> said;
    if (why.compare(0, path.size() + 2, path + ": ") == 0)
        why.erase(0, path.size() + 2);   // the host's own refusal, which names the journal too
    const std::string text = path + ": an event could not be written: " + why;
    if (said.insert(path).second)
        fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
    return host_refuse(status, text);
}

int host_journal_append(const std::string &journal, const std::vector<std::string> &fields)
{
    std::vector<std::string> event{std::to_string(getpid())};
    for (const std::string &field : fields) {
        if (field.find('\0') != std::string::npos)
            return TBS_ST_EINVAL;   // a NUL byte marks a damaged line
        event.push_back(host_field_escape(field));
    }
    // Appended at the end: an event costs the same however long the journal
    // has grown.
    std::string path = std::string(host_state_dir()) + "/" + journal_registry(journal);
    // A state that is refused as a whole is said by the host calls around
    // this one; only the journal's own failures are said here.
    int status = host_ready();
    if (status != 0)
        return status;
    int fd;
    status = host_state_open(journal_registry(journal), O_RDWR | O_APPEND | O_CREAT, fd);
    if (status != 0)
        return refused(path, status, host_problem());
    int error = append_line(fd, host_line(event) + "\n");
    close(fd);
    return error != 0 ? refused(path, host_errno_status(error), strerror(error)) : 0;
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
        return host_refuse(0, "");   // no event yet; the open's refusal is no problem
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
