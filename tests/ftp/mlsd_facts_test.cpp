// MLSD lines as pyftpdlib, pure-ftpd and proftpd send them on loopback
// (vsftpd offers no MLSD), and the times of MDTM and MFMT.
#include "MlsdFacts.h"

#include <gtest/gtest.h>

#include <QTimeZone>

namespace {

QDateTime Utc(int Y, int Mo, int D, int H, int Mi, int S, int Ms = 0)
{
    return QDateTime(QDate(Y, Mo, D), QTime(H, Mi, S, Ms), QTimeZone::utc());
}

} // namespace

TEST(MlsdFacts, RealLines)
{
    const struct {
        const char* line;
        std::optional<TMlsdEntry> entry; // nothing: not a file or folder
    } cases[] = {
        // pyftpdlib
        {"modify=20261218132136;perm=radfwMT;size=1234;type=file;unique=fe00ga72146; name with blanks.txt",
         TMlsdEntry{"name with blanks.txt", false, 1234, Utc(2026, 12, 18, 13, 21, 36), "radfwMT"}},
        {"modify=20261218132136;perm=eldfmMTcp;size=4096;type=dir;unique=fe00ga72163; inner",
         TMlsdEntry{"inner", true, 4096, Utc(2026, 12, 18, 13, 21, 36), "eldfmMTcp"}},
        // pure-ftpd: "sizd" for folders, no perm fact
        {"type=cdir;sizd=4096;modify=20261218132137;UNIX.mode=0755;UNIX.uid=1001;UNIX.gid=1001;unique=fe00ga72175; .",
         std::nullopt},
        {"type=file;size=0;modify=20261218132137;UNIX.mode=0644;UNIX.uid=0;UNIX.gid=0;unique=fe00ga7218d; empty.dat",
         TMlsdEntry{"empty.dat", false, 0, Utc(2026, 12, 18, 13, 21, 37), {}}},
        {"type=dir;sizd=4096;modify=20261218132137;UNIX.mode=0755;UNIX.uid=0;UNIX.gid=0;unique=fe00ga7218e; inner",
         TMlsdEntry{"inner", true, std::nullopt, Utc(2026, 12, 18, 13, 21, 37), {}}},
        {"type=pdir;sizd=4096;modify=20261218132137;UNIX.mode=0755;UNIX.uid=1001;UNIX.gid=1001;unique=fe00ga720d1; ..",
         std::nullopt},
        // proftpd
        {"modify=20210304050607;perm=adfrw;size=5;type=file;unique=FE00UA72191;UNIX.group=1001;UNIX.groupname=kolbrexftp;"
         "UNIX.mode=0644;UNIX.owner=1001;UNIX.ownername=tester; report.txt",
         TMlsdEntry{"report.txt", false, 5, Utc(2021, 3, 4, 5, 6, 7), "adfrw"}},
        {"modify=20261218132138;perm=flcdmpe;type=pdir;unique=FE00UA720D1;UNIX.group=1001;UNIX.groupname=kolbrexftp;"
         "UNIX.mode=0755;UNIX.owner=1001;UNIX.ownername=tester; ..",
         std::nullopt},
        // Fact names and types in any case, fractions of a second, blanks
        // that belong to the name, non-ASCII names.
        {"Type=File;Size=7;Modify=20230405060709.5; b  b.bin ",
         TMlsdEntry{"b  b.bin ", false, 7, Utc(2023, 4, 5, 6, 7, 9, 500), {}}},
        {"type=file;size=3;  leading.txt", TMlsdEntry{" leading.txt", false, 3, std::nullopt, {}}},
        {"type=file;size=3; grüße.txt", TMlsdEntry{"grüße.txt", false, 3, std::nullopt, {}}},
        // A time that does not read costs the time, not the entry.
        {"type=file;size=3;modify=yesterday; a.txt", TMlsdEntry{"a.txt", false, 3, std::nullopt, {}}},
        // Links and devices are not files; junk is skipped.
        {"type=OS.unix=slink:/etc;modify=20230405060712; link.bin", std::nullopt},
        {"size=9;modify=20230405060713; typeless.bin", std::nullopt},
        {"type=file;size=-1; negative.bin", std::nullopt},
        {"type=file;size=12k; unit.bin", std::nullopt},
        {"type=file;size=3;broken; a.bin", std::nullopt},
        {"type=file;size=3;", std::nullopt},
        {"type=file;size=3; ", std::nullopt},
        {" a.bin", std::nullopt},
        {"garbage", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<TMlsdEntry> got = ParseMlsdLine(QString::fromUtf8(c.line));
        ASSERT_EQ(got.has_value(), c.entry.has_value());
        if (!got)
            continue;
        EXPECT_EQ(got->name, c.entry->name);
        EXPECT_EQ(got->directory, c.entry->directory);
        EXPECT_EQ(got->size, c.entry->size);
        EXPECT_EQ(got->modified, c.entry->modified);
        EXPECT_EQ(got->permissions, c.entry->permissions);
    }
}

TEST(MlsdFacts, Times)
{
    const struct {
        const char* text;
        std::optional<QDateTime> when;
    } cases[] = {
        {"20210304050607", Utc(2021, 3, 4, 5, 6, 7)},
        {"20210304050607.1", Utc(2021, 3, 4, 5, 6, 7, 100)},
        {"20210304050607.123456", Utc(2021, 3, 4, 5, 6, 7, 123)},
        {"20240229235959", Utc(2024, 2, 29, 23, 59, 59)},
        {"20230229000000", std::nullopt},
        {"20210304056007", std::nullopt},
        {"2021030405060", std::nullopt},
        {"20210304050607.", std::nullopt},
        {"20210304050607Z", std::nullopt},
        {"2021-03-04 05:06", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseFtpTime(QString::fromUtf8(c.text)), c.when);
    }
    // Whole seconds go out, whatever zone the time is kept in.
    EXPECT_EQ(FtpTimeText(Utc(2021, 3, 4, 5, 6, 7, 890).toOffsetFromUtc(3600)), "20210304050607");
}
