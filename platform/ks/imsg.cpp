// The message printer of the kernel services.
#include "ks.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char app_name[256] = "";

extern "C" void imsg_set_app_name(const char *argv0)
{
    const char *base = argv0 ? strrchr(argv0, '/') : nullptr;
    base = base ? base + 1 : argv0;
    snprintf(app_name, sizeof app_name, "%s", base ? base : "");
}

// What stands before a message of each severity.
static const char *severity_label(int severity)
{
    switch (severity) {
    case IMSG_WARNING: return "Warning: ";
    case IMSG_ERROR: return "Error: ";
    default: return "";
    }
}

// Prints one message: severity 0 as it is on standard output, the others on
// standard error behind the application name and the severity's label.
static void print_message(int severity, const char *format, va_list ap)
{
    FILE *stream = severity == IMSG_PLAIN ? stdout : stderr;
    if (stream == stderr) {
        fflush(stdout);
        fprintf(stream, "%s: %s", app_name, severity_label(severity));
    }
    vfprintf(stream, format, ap);
    if (fflush(stream) != 0 && stream == stdout)
        pfm_output_failed(errno);   // the stream forgets why; the exit tells it
}

extern "C" void imsg_print(int severity, const void *table, int index, ...)
{
    const char *format;
    if (index == -1) {
        format = static_cast<const char *>(table);
    } else {
        const msg_table *messages = static_cast<const msg_table *>(table);
        if (messages == nullptr || index < 0 || index >= messages->count) {
            fprintf(stderr, "%s: message %d is not in its table\n", app_name, index);
            return;
        }
        format = messages->texts[index];
    }
    va_list ap;
    va_start(ap, index);
    print_message(severity, format, ap);
    va_end(ap);
}

extern "C" void imsg_print_shared(int severity, const char *component, const void *table, int number, ...)
{
    const msg_table *messages = static_cast<const msg_table *>(table);
    int index = -1;
    for (int i = 0; messages != nullptr && index < 0 && i < messages->count; i++)
        if (messages->ids[i] == number)
            index = i;
    if (index < 0) {
        fprintf(stderr, "%s: message %d of %s is not in its table\n", app_name, number,
                messages ? messages->app : "(no table)");
        return;
    }
    (void)component; // names the printer for tracing; not shown
    va_list ap;
    va_start(ap, number);
    print_message(severity, messages->texts[index], ap);
    va_end(ap);
}

// A small non-negative number from the environment, 0 when unset or not one.
static int env_level(const char *name)
{
    const char *text = getenv(name);
    if (text == nullptr || *text < '0' || *text > '9')
        return 0;
    long level = strtol(text, nullptr, 10);
    return level > 99 ? 99 : (int)level;
}

extern "C" int imsg_get_desired_verbosity(void) { return env_level("ZNTO_VERBOSITY"); }

extern "C" int imsg_should_trace(const char *component, int level)
{
    const char *list = getenv("ZNTO_TRACE");
    if (list == nullptr || component == nullptr || level > imsg_get_desired_verbosity())
        return 0;
    size_t length = strlen(component);
    for (const char *at = list; *at;) {
        size_t item = strcspn(at, ",");
        if ((item == length && strncmp(at, component, length) == 0) || (item == 3 && strncmp(at, "all", 3) == 0))
            return 1;
        at += item + (at[item] == ',');
    }
    return 0;
}

extern "C" const char *imsg_strerror(int error) { return strerror(error); }
