// Keys of a job file that the agent does not read, and the known key each
// resembles.

#include "job/KnownKeys.h"

#include "QtPrint.h"

#include <gtest/gtest.h>

namespace {

TEST(KnownKeys, EachUnknownKeyIsNamedWithTheKeyItResembles)
{
    const struct {
        const char* section;
        QStringList keys, warnings;
    } cases[] = {
        {"FTP", {"Host", "port", "Remove Source", "TEMPNAME", "Connections"}, {}}, // case does not matter
        {"FTP", {"Pasive"}, {"Pasive: not a key of [FTP]; Passive?"}},
        {"FTP", {"Hots", "Passwrod", "RemoveSource"}, {"Hots: not a key of [FTP]; Host?", "Passwrod: not a key of [FTP]; Password?",
                                                       "RemoveSource: not a key of [FTP]; Remove Source?"}},
        {"FTP", {"Colour"}, {"Colour: not a key of [FTP]"}},
        {"DIALUP", {"Service", "Activ", "Phone"}, {"Activ: not a key of [DIALUP]; Active?", "Phone: not a key of [DIALUP]"}},
        {"Files", {"Type", "Num", "File1", "Dest1", "TransType12", "file3"}, {}},
        {"Files", {"Fiel2", "Dset10", "File0", "Mode"},
         {"Fiel2: not a key of [Files]; File2?", "Dset10: not a key of [Files]; Dest10?", "File0: not a key of [Files]",
          "Mode: not a key of [Files]"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UnknownKeyWarnings(c.section, c.keys), c.warnings) << c.section << " " << c.keys.join(u',').toStdString();
}

} // namespace
