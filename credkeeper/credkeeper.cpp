// credkeeper: the logon credentials of the caller's logon session.
#include "credkeeper.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "nt.h"
#include "view.h"

// The size of error-text buffers, and the first process-list buffer in bytes, which has room for
// 1024 process IDs.
enum { ERROR_TEXT_SIZE = 512, LIST_START = 4096 };

// Two LUIDs are equal only when both halves match.
static bool same_luid(nt_luid a, nt_luid b) { return a.low_part == b.low_part && a.high_part == b.high_part; }

// Sets, through nt_set_primary_group_from_env, the primary group of each process whose logon LUID
// equals this process's own. The process list is first read into a buffer that grows as needed. A
// process whose group can't be set is reported and skipped. Returns 0 once the list has been read,
// and 1 when it could not be.
int credkeeper_set_primary_groups(void)
{
    char text[ERROR_TEXT_SIZE];
    nt_luid mine = nt_get_logon_luid(GetCurrentProcessId());
    if (mine.low_part == 0 && mine.high_part == 0) {
        fprintf(stderr, "*** Can't obtain my logon LUID\n");
        return 1;
    }
    uint32_t size = LIST_START, returned;
    uint32_t *ids;
    for (;;) {
        ids = static_cast<uint32_t *>(malloc(size));
        if (ids == nullptr) {
            fprintf(stderr, "*** Can't malloc\n");
            return 1;
        }
        returned = 0;
        // A list that fills the buffer exactly may have been cut short, so only returned < size
        // ends the loop; a full list or an insufficient-buffer error makes the buffer grow.
        if (EnumProcesses(ids, size, &returned)) {
            if (returned < size)
                break;
        } else if (int error = errno; error != NT_ERROR_INSUFFICIENT_BUFFER) {
            nt_get_error_string(error, 0, sizeof text, text);
            fprintf(stderr, "*** EnumProcesses() - %s\n", text);
            free(ids);
            return 1;
        }
        // The list may be cut short: a buffer four times larger, up to 1 GiB.
        free(ids);
        // Starting at 4096 and quadrupling, size reaches CREDKEEPER_MAX_LIST exactly after nine
        // growths (4096 * 4^9 = 2^30), so this equality test does stop the loop.
        if (size == CREDKEEPER_MAX_LIST) {
            fprintf(stderr, "*** EnumProcesses() - Too many processes?\n");
            return 1;
        }
        size *= 4;
    }
    // returned counts bytes, so returned / 4 IDs are read; ID 0 and processes of other logon
    // sessions are skipped.
    for (uint32_t i = 0; i < returned / sizeof(uint32_t); i++) {
        uint32_t id = ids[i];
        if (id == 0 || !same_luid(nt_get_logon_luid(id), mine))
            continue;
        int result = nt_set_primary_group_from_env(id);
        if (result == 0) {
            printf("Primary group set for PID: %u\n", id);
        } else {
            nt_get_error_string(result, 0, sizeof text, text);
            fprintf(stderr, "*** Couldn't set the primary group of PID %u - %s\n", id, text);
        }
    }
    free(ids);
    return 0;
}

// A SID's account name, or its text when it names no account.
static const char *name_or_text(const char *name, const char *text) { return name ? name : text; }

// Prints the user, the primary group and each group SID as its account or group name followed by
// the SID text in parentheses. One text buffer is reused, and each SID is printed before the next
// one is converted.
void credkeeper_print_entry(const logon_cred_entry *entry)
{
    char text[CREDUTL_SID_TEXT_SIZE];
    credutl_sid_to_str(entry->user_sid, text);
    printf("  User ID: %s (%s)\n", name_or_text(sysutl_usid_to_user(entry->user_sid, 2, 0), text), text);
    credutl_sid_to_str(entry->primary_group_sid, text);
    printf("  Primary group ID: %s (%s)\n  Group ID list :\n",
           name_or_text(sysutl_gsid_to_group(entry->primary_group_sid, 2, 0), text), text);
    // An entry never holds more groups than it has room for.
    int32_t count = entry->group_count < 0 ? 0 : entry->group_count > NTLOGON_MAX_GROUPS ? NTLOGON_MAX_GROUPS
                                                                                          : entry->group_count;
    for (int32_t i = 0; i < count; i++) {
        credutl_sid_to_str(entry->group_sids[i], text);
        printf("    %s (%s)\n", name_or_text(sysutl_gsid_to_group(entry->group_sids[i], 2, 0), text), text);
    }
}

// Every entry of the cache in turn; the walk goes on with the same cursor
// whatever `each` does to the entry, and stops when no entry comes.
static void walk_cache(void (*each)(logon_cred_entry *entry, const char *user_sid))
{
    int32_t cursor = 0;
    unsigned char area[NTLOGON_AREA_SIZE];
    logon_cred_entry entry;
    // The SID text is made again for each entry and lives only for that one call of each.
    while (ntlogon_cred_next_entry(&cursor, area, &entry)) {
        char text[CREDUTL_SID_TEXT_SIZE];
        each(&entry, credutl_sid_to_str(entry.user_sid, text));
    }
}

void credkeeper_dump(void)
{
    printf("Dumping creds\n");
    // The lambdas capture nothing, so they convert to the plain function pointer that walk_cache
    // takes.
    walk_cache([](logon_cred_entry *entry, const char *user_sid) {
        credkeeper_print_entry(entry);
        printf("ticktime: %ld\n", (long)entry->tick_time);
        printf("user %s SID %s\n", name_or_text(sysutl_usid_to_user(entry->user_sid, 2, 0), user_sid), user_sid);
    });
}

// Announces only the entries that this run deleted: one that another run
// deleted first (or that the host refused to delete) is passed over.
void credkeeper_flush(void)
{
    printf("Flushing Creds\n");
    walk_cache([](logon_cred_entry *entry, const char *user_sid) {
        if (ntlogon_cred_delete_entry(entry) != 0)
            return;
        credkeeper_print_entry(entry);
        printf("Deleting entry for SID %s\n", user_sid);
    });
    // The dump afterwards shows what the cache still holds.
    credkeeper_dump();
}

int credkeeper_main(int argc, char **argv)
{
    sysutl_myhostname();
    ks_system_init();
    bool dump = false, flush = false;
    // -d and -f only set flags and act after every option has been read, the dump before the
    // flush; -r, -e, -p and -u act at once, in the order given.
    for (int option; (option = getopt(argc, argv, "dfrepu")) != -1;) {
        switch (option) {
        case 'd':
            dump = true;
            break;
        case 'f':
            flush = true;
            break;
        case 'r':
            // The result of setting the groups is not checked; the registrations follow whatever
            // it returns.
            credkeeper_set_primary_groups();
            view_keln_register_logon_credentials(1);
            view_keln_register_grplist_order();
            break;
        case 'e':
            view_keln_register_grplist_order();
            break;
        case 'p':
            keln_unregister_grplist_order(nt_get_logon_luid(GetCurrentProcessId()));
            break;
        case 'u':
            // The credential is unregistered only when the user SID was obtained, that is, when
            // the call returns 1.
            if (void *sid; nt_get_user_sid(&sid) == 1)
                keln_unregister_cred(sid);
            break;
        default:
            fprintf(stderr, "usage:%s [-dr]\n", argv[0]);
            pfm_exit(2);
        }
    }
    if (dump)
        credkeeper_dump();
    if (flush)
        credkeeper_flush();
    return 0;
}
