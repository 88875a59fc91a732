// Texts of error numbers.
#include "nt.h"

#include <stdio.h>
#include <string.h>

extern "C" size_t nt_get_error_string(unsigned code, int, size_t size, char *buffer)
{
    if (buffer == nullptr || size == 0)
        return 0;
    char text[256];
    // This layer's own codes get fixed texts naming the variable. Any other code goes to
    // strerror_r as an errno value, and the resulting message may point into text or to a static
    // string.
    const char *message = code == NT_ERROR_NO_PRIMARY_GROUP ? NT_ENV_PRIMARY_GROUP " is not set"
        : code == NT_ERROR_UNKNOWN_GROUP ? NT_ENV_PRIMARY_GROUP " names no known group"
        : code == NT_ERROR_NOT_GROUP_MEMBER ? "Not a member of the group that " NT_ENV_PRIMARY_GROUP " names"
                                            : strerror_r((int)code, text, sizeof text);
    int length = snprintf(buffer, size, "%s", message);
    // The result is the number of bytes actually stored. A text too long for the buffer counts as
    // size-1.
    return length < 0 ? 0 : ((size_t)length < size ? (size_t)length : size - 1);
}
