// kelnhost: what the builds of the host did, as their audit recorded it;
// and the helpers every command of kelnhost shares.
#pragma once

#include <string>

// Bad usage: the message, a hint, exit 2.
[[noreturn]] __attribute__((format(printf, 1, 2))) void usage_error(const char *format, ...);
// The host refused: its own account of why (or `what` and the status), exit 1.
[[noreturn]] void refused(const std::string &what, int status);
// The state directory checked, and what an interrupted command left mended.
void ready();
// Seconds since the epoch as UTC text.
std::string utc(long long seconds);

int showbuild(int argc, char **argv);
int diffbuild(int argc, char **argv);
