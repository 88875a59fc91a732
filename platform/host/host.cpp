// The host state directory, its registries, identifiers, faults and the
// per-process state.
#include "host.h"

#include <algorithm>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

static std::string env_or(const char *name, const char *fallback)
{
    const char *value = getenv(name);
    return value && *value ? value : fallback;
}

static std::string problem;

const std::string &host_problem() { return problem; }

int host_refuse(int status, const std::string &text)
{
    problem = text;
    return status;
}

extern "C" const char *host_state_dir(void)
{
    static std::string dir;
    dir = env_or("KELN_HOST", "");
    if (dir.empty())
        dir = env_or("TMPDIR", "/tmp") + "/kelnhost-" + std::to_string(getuid());
    return dir.c_str();
}

extern "C" const char *host_view_root_path(void)
{
    static std::string path;
    host_ready();
    path = std::string(host_state_dir()) + "/viewroot";
    return path.c_str();
}

extern "C" const char *host_auto_view_root_path(void)
{
    static std::string path;
    host_ready();
    path = std::string(host_state_dir()) + "/autoviewroot";
    return path.c_str();
}

// 0 when the state directory may be trusted (made 0700 when `create`): an
// absolute path to a real directory (no link) owned by this user, that no one
// else can write, in a parent where no one else can replace it. ENOENT when
// it does not exist yet; else a status, the reason in host_problem().
static int check_state_dir(bool create)
{
    std::string dir = host_state_dir();
    const std::string what = "host state " + dir + ": ";
    if (dir[0] != '/')
        return host_refuse(TBS_ST_EINVAL, what + "not an absolute path");
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (dir == "/")
        return host_refuse(TBS_ST_EINVAL, what + "the root directory cannot hold a host state");
    if (create && mkdir(dir.c_str(), 0700) == 0)
        chmod(dir.c_str(), 0700);   // whatever the umask
    else if (create && errno != EEXIST)
        return host_refuse(host_errno_status(errno), what + strerror(errno));
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0)
        return errno == ENOENT && !create ? ENOENT : host_refuse(host_errno_status(errno), what + strerror(errno));
    if (S_ISLNK(st.st_mode))
        return host_refuse(host_errno_status(EACCES), what + "refused: a symbolic link, not a directory");
    if (!S_ISDIR(st.st_mode))
        return host_refuse(host_errno_status(ENOTDIR), what + "refused: not a directory");
    if (st.st_uid != geteuid())
        return host_refuse(host_errno_status(EACCES), what + "refused: owned by another user");
    if (st.st_mode & 022)
        return host_refuse(host_errno_status(EACCES), what + "refused: others can write to it");
    std::string parent = dir.substr(0, std::max<size_t>(dir.rfind('/'), 1));
    if (stat(parent.c_str(), &st) == 0 && (st.st_mode & 002) && !(st.st_mode & S_ISVTX))
        return host_refuse(host_errno_status(EACCES),
                           what + "refused: others can replace it (its parent is writable by others)");
    return 0;
}

int host_ready()
{
    problem.clear();
    int status = check_state_dir(true);
    if (status != 0)
        return status;
    std::string dir = host_state_dir();
    for (const char *sub : {"/viewroot", "/autoviewroot", "/view-storage", "/vob-storage"})
        if (mkdir((dir + sub).c_str(), 0755) != 0 && errno != EEXIST)
            return host_refuse(host_errno_status(errno), "host state " + dir + sub + ": " + strerror(errno));
    return 0;
}

int host_errno_status(int error)
{
    switch (error) {
    case 0:
        return 0;
    case ELOOP:
        return 1083;
    case ENAMETOOLONG:
        return TBS_ST_ENAMETOOLONG;
    case ENOTEMPTY:
        return 1085;
    case EDQUOT:
        return 1086;
    case ESTALE:
        return 1087;
    default:
        // The services number the classic errors from 1050 on, as errno does from 0.
        return error > 0 && error <= ERANGE ? 1050 + error : TBS_ST_ERROR;
    }
}

int host_status_errno(int status)
{
    for (int error : {ELOOP, ENAMETOOLONG, ENOTEMPTY, EDQUOT, ESTALE})
        if (status == host_errno_status(error))
            return error;
    return status > 1050 && status <= 1050 + ERANGE ? status - 1050 : 0;
}

static std::string registry_path(const std::string &name) { return std::string(host_state_dir()) + "/" + name; }

// Reads a registry whole. Every line must end with a line end, hold no NUL
// byte and be a line that the registry keeps; anything else is damage,
// reported with the file and line and never passed on.
static int read_lines(const std::string &name, std::vector<std::string> &lines)
{
    lines.clear();
    const std::string path = registry_path(name);
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : host_refuse(host_errno_status(errno), path + ": " + strerror(errno));
    std::string text;
    char chunk[8192];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int error = errno;
            close(fd);
            return host_refuse(host_errno_status(error), path + ": " + strerror(error));
        }
        text.append(chunk, n);
    }
    close(fd);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (end == std::string::npos || line.find('\0') != std::string::npos || !host_registry_line_ok(name, line)) {
            const std::string number = std::to_string(lines.size() + 1);
            lines.clear();
            return host_refuse(HOST_ST_DAMAGED, path + " line " + number + ": damaged, cannot be read");
        }
        lines.push_back(line);
        at = end + 1;
    }
    return 0;
}

int host_registry_read(const std::string &name, std::vector<std::string> &lines)
{
    lines.clear();
    problem.clear();
    int status = check_state_dir(false);
    if (status == ENOENT)
        return 0;
    if (status != 0)
        return status;
    return read_lines(name, lines);
}

int host_write_file(const std::string &path, const std::string &text)
{
    const std::string temporary = path + ".new";
    // Only the holder of the lock that guards `path` writes this temporary:
    // one that a crash left behind goes.
    unlink(temporary.c_str());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return host_refuse(host_errno_status(errno), temporary + ": " + strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int error = errno;
            close(fd);
            unlink(temporary.c_str());
            return host_refuse(host_errno_status(error), temporary + ": " + strerror(error));
        }
        done += n;
    }
    if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        unlink(temporary.c_str());
        return host_refuse(host_errno_status(error), path + ": " + strerror(error));
    }
    return 0;
}

int host_registry_write(const std::string &name, const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    return host_write_file(registry_path(name), text);
}

int host_lock(const std::string &name, int &lock)
{
    lock = -1;
    int status = host_ready();
    if (status != 0)
        return status;
    const std::string path = registry_path(name) + ".lock";
    lock = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0)
        return host_refuse(host_errno_status(errno), path + ": " + strerror(errno));
    while (flock(lock, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int error = errno;
            close(lock);
            lock = -1;
            return host_refuse(host_errno_status(error), path + ": " + strerror(error));
        }
    }
    return 0;
}

void host_unlock(int lock)
{
    if (lock >= 0)
        close(lock);   // releases the lock
}

int host_registry_hold(const std::string &name, const std::function<int(std::vector<std::string> &lines)> &work)
{
    int lock;
    int status = host_lock(name, lock);
    if (status != 0)
        return status;
    std::vector<std::string> lines;
    status = read_lines(name, lines);
    if (status == 0)
        status = work(lines);
    host_unlock(lock);
    return status;
}

int host_registry_update(const std::string &name,
                         const std::function<int(std::vector<std::string> &lines)> &change)
{
    return host_registry_hold(name, [&](std::vector<std::string> &lines) {
        int status = change(lines);
        return status != 0 ? status : host_registry_write(name, lines);
    });
}

std::vector<std::string> host_fields(const std::string &line)
{
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
        size_t end = line.find('\t', at);
        fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            return fields;
        at = end + 1;
    }
}

std::string host_line(const std::vector<std::string> &fields)
{
    std::string line;
    for (size_t i = 0; i < fields.size(); i++)
        line += (i ? "\t" : "") + fields[i];
    return line;
}

bool host_text_ok(const std::string &text)
{
    return text.find_first_of("\t\n\r") == std::string::npos;
}

bool host_decimal(const std::string &text, uint64_t max, uint64_t &value)
{
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    unsigned long long parsed = strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || parsed > max)
        return false;
    value = parsed;
    return true;
}

std::string host_field_escape(const std::string &text)
{
    std::string out;
    for (char c : text)
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    return out;
}

std::string host_field_unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return out;
}

std::string host_id_text(const unsigned char id[16])
{
    char text[TBS_ID_TEXT_SIZE];
    int used = 0;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text[used++] = '-';
        used += snprintf(text + used, sizeof text - used, "%02x", id[i]);
    }
    return std::string(text, used);
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool host_id_parse(const char *text, unsigned char id[16])
{
    if (text == nullptr || strlen(text) != 36)
        return false;
    unsigned char parsed[16];
    int at = 0;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            if (text[at++] != '-')
                return false;
        }
        int high = hex_value(text[at]), low = hex_value(text[at + 1]);
        if (high < 0 || low < 0)
            return false;
        parsed[i] = (unsigned char)(high << 4 | low);
        at += 2;
    }
    memcpy(id, parsed, 16);
    return true;
}

void host_id_random(unsigned char id[16])
{
    if (getrandom(id, 16, 0) != 16) {
        // No entropy source: time and process make it unique enough here.
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        host_id_derive(id, std::to_string(now.tv_sec) + "." + std::to_string(now.tv_nsec) + "." +
                               std::to_string(getpid()));
    }
}

// Two 64-bit FNV-1a hashes of the seed, with different offsets.
void host_id_derive(unsigned char id[16], const std::string &seed)
{
    uint64_t halves[2] = {14695981039346656037ULL, 1099511628211ULL * 31 + 7};
    for (uint64_t &hash : halves)
        for (unsigned char c : seed) {
            hash ^= c;
            hash *= 1099511628211ULL;
        }
    for (int i = 0; i < 16; i++)
        id[i] = (unsigned char)(halves[i / 8] >> (8 * (i % 8)));
}

std::string host_name()
{
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    return name;
}

std::string host_process_get(const char *name) { return env_or(name, ""); }

void host_process_set(const char *name, const std::string &value)
{
    if (value.empty())
        unsetenv(name);
    else
        setenv(name, value.c_str(), 1);
}

bool host_fault(const char *name)
{
    static const char *const known[] = {"trash-vstat", "write-zero-capacity", "short-capacity-ok",
                                        "mkviewtag-negative", "list-status-other", "cursor-stuck", "poolmaps-grow", "unterminated-id",
                                        "store-other", "call-fail"};
    static bool warned = false;
    const std::string list = env_or("KELN_HOST_FAULTS", "");
    bool wanted = false;
    for (size_t at = 0; at <= list.size();) {
        size_t end = std::min(list.find(',', at), list.size());
        const std::string item = list.substr(at, end - at);
        wanted = wanted || item == name;
        bool ok = item.empty();
        for (const char *each : known)
            ok = ok || item == each;
        if (!ok && !warned) {
            fprintf(stderr, "kelnhost: unknown fault '%s' in KELN_HOST_FAULTS ignored\n", item.c_str());
            warned = true;
        }
        at = end + 1;
    }
    return wanted;
}
