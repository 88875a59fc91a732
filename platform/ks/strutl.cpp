// String utilities of the kernel services.
#include "ks.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

extern "C" int strutl_cpy_buf(char *dest, const char *src, size_t size)
{
    if (dest == nullptr || size == 0)
        return 1;
    size_t length = src ? strlen(src) : 0;
    // The result is 1 when the text was cut. For size 4 and "hello", length 5 >= 4, so "hel" and a
    // terminator are stored.
    int cut = length >= size;
    if (cut)
        length = size - 1;
    if (length)
        memcpy(dest, src, length);
    dest[length] = '\0';
    return cut;
}

// A null string compares as an empty one.
extern "C" int strutl_stricoll(const char *a, const char *b) { return strcasecmp(a ? a : "", b ? b : ""); }

extern "C" int strutl_strtoul(const char *text, int base, uint32_t *value)
{
    *value = 0;
    if (text == nullptr)
        return 1;
    const char *at = text;
    while (isspace((unsigned char)*at))
        at++;
    if (!isdigit((unsigned char)*at))
        return 1;   // no sign, no empty text
    char *end;
    errno = 0;
    unsigned long long number = strtoull(at, &end, base);
    // A value out of range saturates *value to UINT32_MAX but fails. Trailing characters also
    // fail, though *value keeps the parsed number.
    bool range = errno == 0 && number <= UINT32_MAX;
    *value = range ? (uint32_t)number : UINT32_MAX;
    return range && *end == '\0' ? 0 : 1;
}
