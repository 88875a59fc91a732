// Journals of the host: events that a driver would act on, kept so that a
// later process (a test, kelnhost) can see what arrived.
#include "host.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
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
static int refused(const std::string &path, int error)
{
    static std::set<std::string> said;
    const std::string text = path + ": an event could not be written: " + strerror(error);
    if (said.insert(path).second)
        fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
    return host_refuse(host_errno_status(error), text);
}

int host_journal_append(const std::string &journal, const std::vector<std::string> &fields)
{
    std::vector<std::string> event{std::to_string(getpid())};
    for (const std::string &field : fields) {
        if (!host_text_ok(field) || field.find('\0') != std::string::npos)
            return TBS_ST_EINVAL;
        event.push_back(field);
    }
    // Appended at the end: an event costs the same however long the journal
    // has grown.
    std::string path = std::string(host_state_dir()) + "/" + journal_registry(journal);
    // A state that is refused as a whole is said by the host calls around
    // this one; only the journal's own failures are said here.
    int status = host_ready();
    if (status != 0)
        return status;
    int fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return refused(path, errno);
    int error = append_line(fd, host_line(event) + "\n");
    close(fd);
    return error != 0 ? refused(path, error) : 0;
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
