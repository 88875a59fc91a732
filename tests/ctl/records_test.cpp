// The printed forms of the driver's records and the object-type names.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "ks.h"
#include "probe.h"
#include "records.h"

namespace {

// An identifier whose bytes count up from `first`.
template <typename Id> Id id_from(unsigned char first)
{
    // Id can be any type with a 16-byte array named bytes. The identifier prints in UUID form, so
    // first 0x30 gives 30313233-3435-3637-3839-3a3b3c3d3e3f.
    Id id;
    for (int i = 0; i < 16; i++)
        id.bytes[i] = (unsigned char)(first + i);
    return id;
}

// Fixture shared by every test here. Each test builds its records locally and compares what the
// printers write to stdout, either exactly or by substring.
class Records : public testing::Test {
protected:
    void SetUp() override
    {
        // The expected date lines are in UTC. tzset makes the C library reread TZ; without it, a
        // zone the library had already cached could shift every date.
        setenv("TZ", "UTC", 1);
        tzset();
        settings.test_index = -1;
    }

    // Runs print with stdout captured and returns exactly what it wrote.
    template <typename F> std::string printed(F print)
    {
        testing::internal::CaptureStdout();
        print();
        // The printers write through stdio, but capture works on the descriptor. Without this
        // flush, bytes still in the stdout buffer would be missing here or would turn up in a
        // later capture.
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    VStat sample_vstat()
    {
        VStat vs;
        // Zeroing first makes every field not set below, and any padding, identical on each run.
        memset(&vs, 0, sizeof vs);
        vs.fstat.type = FSTAT_REG;
        vs.fstat.mode = 0100644;
        vs.fstat.nlink = 2;
        // The second link count prints as a signed value, so 0xffffffff shows as "nlink:   -1".
        vs.fstat.nlink2 = 0xffffffff;
        credutl_unix_sid(CREDUTL_UNIX_USER, 1000, vs.fstat.owner);
        credutl_unix_sid(CREDUTL_UNIX_GROUP, 100, vs.fstat.group);
        // Only the low 32 bits print: 0x100000005 shows as size 5.
        vs.fstat.size = 0x100000005ULL;
        // A node id with the high bit set prints both in hex and signed: 0x80000001 (-2147483647).
        vs.fstat.nodeid = 0x80000001;
        vs.fstat.xtime = {0, 0};
        // Seconds of -1 print as 0xffffffff and one second before the epoch. The fraction prints
        // in hex, so 0x10 shows as ".10".
        vs.fstat.atime = {-1, 0x10};
        vs.fstat.mtime = {0x5f5e1000, 0xabc};
        // INT32_MIN prints as 0x80000000 with the date Fri Dec 13 20:45:52 1901.
        vs.fstat.ctime = {INT32_MIN, 0};
        // Type 8 is named "Version" in the xstat output.
        vs.mtype = 8;
        vs.elem_oid = id_from<tbs_oid_t>(0x10);
        vs.vers_oid = id_from<tbs_oid_t>(0x20);
        vs.vob_event = {0x5f5e1000, 0x7};
        return vs;
    }
};

// The fstat block that sample_vstat yields under prefix "\t". The xstat test expects it after the
// xstat lines, which shows that fstat is printed last.
const char FSTAT_LINES[] =
    "\ttype:    1\t(Reg)\n"
    "\tmode:    0100644\n"
    "\tnlink:   2\n"
    "\tnlink:   -1\n"
    "\tUID: S-1-22-1-1000"
    "\tGID: S-1-22-2-100"
    "\tsize:    5\n"
    "\tnodeid:  0x80000001 (-2147483647)\n"
    "\txtime:   0x0.0\tThu Jan  1 00:00:00 1970\n"
    "\tatime:   0xffffffff.10\tWed Dec 31 23:59:59 1969\n"
    "\tmtime:   0x5f5e1000.abc\tSun Sep 13 12:26:40 2020\n"
    "\tctime:   0x80000000.0\tFri Dec 13 20:45:52 1901\n";

// The whole extended stat: each nested printer writes the prefix before its
// own first line, so every line carries the prefix exactly once.
TEST_F(Records, XStatPrintsEveryLineOnceWithThePrefix)
{
    VStat vs = sample_vstat();
    XStat xs;
    memset(&xs, 0, sizeof xs);
    xs.vstat = &vs;
    xs.vob_oid = id_from<tbs_oid_t>(0x30);
    xs.view_uuid = id_from<tbs_uuid_t>(0x40);
    xs.atat_flag = 0;
    // An xmode without the high bit gets no name, only a trailing space after the hex.
    xs.xmode = 0x1a4;
    EXPECT_EQ(printed([&] { print_xstat("\t", &xs); }),
              std::string("\tvob oid:   30313233-3435-3637-3839-3a3b3c3d3e3f\n"
                          "\tview_uuid: 40414243-4445-4647-4849-4a4b4c4d4e4f\n"
                          "\txmode:     0x1a4 \n"
                          "\telem oid:  10111213-1415-1617-1819-1a1b1c1d1e1f\n"
                          "\tvers oid:  20212223-2425-2627-2829-2a2b2c2d2e2f\n"
                          "\tmtype:     8 (Version)\n"
                          "\tvob event: 5f5e1000.7 \tSun Sep 13 12:26:40 2020\n") +
                  FSTAT_LINES);
}

TEST_F(Records, NullLines)
{
    // Each printer turns a null record into one line after its prefix and reads nothing through
    // the pointer.
    EXPECT_EQ(printed([] { print_vfh("\t", nullptr); }), "\t(Null vfh ptr)\n");
    EXPECT_EQ(printed([] { print_vobinfo("\t\t", nullptr); }), "\t\t(Null vobinfo ptr)\n");
    EXPECT_EQ(printed([] { print_viewinfo("\t\t", nullptr); }), "\t\t(Null viewinfo ptr)");
    EXPECT_EQ(printed([] { print_fstat("\t", nullptr); }), "\t(Null fstat ptr)\n");
    EXPECT_EQ(printed([] { print_vstat("\t", nullptr); }), "\t(Null vstat ptr)\n");
}

TEST_F(Records, VfhVobinfoViewinfo)
{
    Vfh vfh;
    memset(&vfh, 0, sizeof vfh);
    vfh.uuid = id_from<tbs_uuid_t>(0);
    // The four words print as unpadded hex joined by dots, giving deadbeef.0.10.ffffffff.
    vfh.words[0] = 0xdeadbeef;
    vfh.words[1] = 0;
    vfh.words[2] = 0x10;
    vfh.words[3] = 0xffffffff;
    EXPECT_EQ(printed([&] { print_vfh("\t", &vfh); }),
              "\tvfh:     00010203-0405-0607-0809-0a0b0c0d0e0f deadbeef.0.10.ffffffff\n");

    char mnt[] = "/proj", spath[] = "/s/proj.vbs", host[] = "h1", pname[] = "/p/proj.vbs";
    VobInfo vob;
    memset(&vob, 0, sizeof vob);
    // Each text is {pointer, length, capacity}; the length excludes the terminator.
    vob.mnt_path = {mnt, 5, 1024};
    vob.spath = {spath, 11, 1024};
    vob.host = {host, 2, 1024};
    // Host and host pname print together on one line, joined by a colon.
    vob.host_pname = {pname, 11, 1024};
    vob.oid = id_from<tbs_oid_t>(0x50);
    vob.uuid = id_from<tbs_uuid_t>(0x60);
    EXPECT_EQ(printed([&] { print_vobinfo("\t\t", &vob); }),
              "\t\tMnt path   = /proj\n"
              "\t\tHost:pname = h1:/p/proj.vbs\n"
              "\t\tSpath      = /s/proj.vbs\n"
              "\t\tOid        = 50515253-5455-5657-5859-5a5b5c5d5e5f\n"
              "\t\tUuid       = 60616263-6465-6667-6869-6a6b6c6d6e6f\n");

    char name[] = "dev";
    ViewInfo view;
    memset(&view, 0, sizeof view);
    view.view_name = {name, 3, 64};
    view.spath = {spath, 11, 1024};
    view.host = {host, 2, 1024};
    view.host_pname = {pname, 11, 1024};
    view.uuid = id_from<tbs_uuid_t>(0x70);
    EXPECT_EQ(printed([&] { print_viewinfo("\t\t", &view); }),
              "\t\tView name  = dev\n"
              "\t\tHost:pname = h1:/p/proj.vbs\n"
              "\t\tSpath      = /s/proj.vbs\n"
              "\t\tUuid       = 70717273-7475-7677-7879-7a7b7c7d7e7f\n");
}

// A driver may fill a text's buffer to the brim without a terminator: each
// text prints at most its buffer's capacity, whatever bytes follow it; a
// null pointer prints as the empty text.
TEST_F(Records, DriverTextsStopAtTheEndOfTheirBuffers)
{
    char bytes[] = "abcdefgh";
    VobInfo vob;
    memset(&vob, 0, sizeof vob);
    // With length and capacity 3 over "abcdefgh", "abc" prints and the "d" that follows does not.
    vob.mnt_path = {bytes, 3, 3};
    vob.host = {bytes + 3, 2, 2};
    // With one byte from offset 5, "f" prints, so the line reads "de:f".
    vob.host_pname = {bytes + 5, 1, 1};
    // Zero capacity prints nothing after "= ".
    vob.spath = {bytes, 0, 0};
    std::string out = printed([&] { print_vobinfo("", &vob); });
    // The output is compared only up to "Oid", since the id lines hold zeros and are not under
    // test here.
    EXPECT_EQ(out.substr(0, out.find("Oid")), "Mnt path   = abc\nHost:pname = de:f\nSpath      = \n");

    ViewInfo view;
    memset(&view, 0, sizeof view);
    view.view_name = {bytes + 1, 4, 4};
    // Length 8 within capacity 9 prints all eight bytes, "abcdefgh".
    view.host = {bytes, 8, 9};
    view.host_pname = {bytes + 6, 2, 2};
    view.spath = {nullptr, 0, 0};
    out = printed([&] { print_viewinfo("", &view); });
    EXPECT_EQ(out.substr(0, out.find("Uuid")), "View name  = bcde\nHost:pname = abcdefgh:gh\nSpath      = \n");
}

TEST_F(Records, FStatTypeNames)
{
    // Each case pairs a raw type with the first fstat line it must produce; 7 and 0xffffffff get
    // no name, and 0xffffffff prints signed as -1.
    struct Case {
        uint32_t type;
        const char *line;
    } cases[] = {
        {0, "\ttype:    0\t(Null)\n"},          {1, "\ttype:    1\t(Reg)\n"},
        {2, "\ttype:    2\t(Dir)\n"},           {3, "\ttype:    3\t(Block special)\n"},
        {4, "\ttype:    4\t(Char special)\n"},  {5, "\ttype:    5\t(Symlink)\n"},
        {6, "\ttype:    6\t(Fifo)\n"},          {7, "\ttype:    7\t\n"},
        {0xffffffff, "\ttype:    -1\t\n"},
    };
    VStat vs = sample_vstat();
    for (const Case &each : cases) {
        vs.fstat.type = each.type;
        std::string out = printed([&] { print_fstat("\t", &vs.fstat); });
        // Only the first line is compared, and the case's type is streamed on failure to identify
        // it.
        EXPECT_EQ(out.substr(0, out.find('\n') + 1), each.line) << each.type;
    }
}

// The edge cases of the printers in one table: the xstat header lines, the
// VOB event line and the names.
TEST_F(Records, EdgeCases)
{
    VStat vs = sample_vstat();
    XStat xs;
    memset(&xs, 0, sizeof xs);
    xs.vstat = &vs;
    // A set atat_flag appends "@@" to the view_uuid line.
    xs.atat_flag = 1;
    // With the high bit set, the xmode is named "(Audited)".
    xs.xmode = 0x80000124;
    std::string out = printed([&] { print_xstat("\t", &xs); });
    EXPECT_NE(out.find("\tview_uuid: 00000000-0000-0000-0000-000000000000@@\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\txmode:     0x80000124 (Audited)\n"), std::string::npos) << out;

    // Zero seconds print as "0.0" with no date, whatever the fraction, and the fstat type line
    // follows at once.
    vs.vob_event = {0, 0x1234};
    out = printed([&] { print_vstat("\t", &vs); });
    EXPECT_NE(out.find("\tvob event: 0.0\n\ttype:"), std::string::npos) << out;

    // 26 lies below the named 34 yet has no name, so a gap inside the range falls back just as
    // values past the end do.
    vs.mtype = 26;
    out = printed([&] { print_vstat("", &vs); });
    EXPECT_NE(out.find("mtype:     26 (Unknown mtype)\n"), std::string::npos) << out;

    EXPECT_STREQ(mtype_name(6), "D.O. Version");
    EXPECT_STREQ(mtype_name(22), "View_DO");
    EXPECT_STREQ(mtype_name(34), "Domain");
    EXPECT_STREQ(mtype_name(26), "Unknown mtype");
    EXPECT_STREQ(mtype_name(35), "Unknown mtype");
    // Values past the last type, up to the largest, give the same fallback name.
    EXPECT_STREQ(mtype_name(0xffffffff), "Unknown mtype");
}

TEST_F(Records, ParseNamesAndNumbers)
{
    struct Case {
        const char *text;
        int32_t mtype;
    } cases[] = {
        {"null", 0},       {"vob", 1},        {"do_version", 6}, {"do", 9},          {"label_type", 20},
        {"view_do", 22},   {"view_abo_nlc", 23}, {"replica", 24}, {"12", 12},        {"7x", 7},
        {" -3", -3},       {"+40", 40},       {"4294967297", 1},
    };
    for (const Case &each : cases)
        EXPECT_EQ(mtype_parse(each.text), each.mtype) << each.text;
}

TEST_F(Records, ParseRefusesWhatIsNeitherNameNorNumber)
{
    // Names match case-sensitively and a number must start the text, so these are refused. The
    // process exits with status 1 after printing the matched message; "" is refused rather than
    // read as 0.
    for (const char *text : {"VOB", "", "Version", "D.O.", "x7"})
        EXPECT_EXIT(mtype_parse(text), testing::ExitedWithCode(1),
                    std::string("^\\(\\?keltest\\): invalid mtype ") + text + "\n$")
            << text;
    // A null text is a distinct error with its own message.
    EXPECT_EXIT(mtype_parse(nullptr), testing::ExitedWithCode(1), "^\\(\\?keltest\\): mtype required\n$");
}

} // namespace
