// The login a netrc file holds for a server, from files as people write them.

#include "job/Netrc.h"

#include "QtPrint.h"

#include <gtest/gtest.h>

namespace {

TEST(Netrc, TheEntryForTheHostAndUserGivesTheLogin)
{
    const QByteArray common = "# work servers\n"
                              "machine ftp.example.com login alice password s3cret\n"
                              "machine ftp.example.com\n"
                              "    login bob\n"
                              "    password \"two words \\\"quoted\\\"\"\n"
                              "macdef init\n"
                              "machine evil.example.com login mallory password macro\n"
                              "cd /pub\n"
                              "\n"
                              "machine\tSFTP.example.org\tlogin carol\taccount x\tpassword c#arol\n"
                              "machine nouser.example.org password justpass\n"
                              "default login anonymous password guest@\n";
    const struct {
        const char* host;
        const char* user;
        std::optional<TNetrcLogin> login;
    } cases[] = {
        {"ftp.example.com", "", TNetrcLogin{"alice", "s3cret"}},           // no user: the first entry's
        {"ftp.example.com", "alice", TNetrcLogin{"alice", "s3cret"}},
        {"ftp.example.com", "bob", TNetrcLogin{"bob", "two words \"quoted\""}}, // across lines, quoted
        {"ftp.example.com", "carol", std::nullopt},                      // nor default's: another login
        {"evil.example.com", "mallory", std::nullopt},                     // inside a macro: no entry
        {"sftp.example.org", "", TNetrcLogin{"carol", "c#arol"}},          // names without case; # inside a token
        {"nouser.example.org", "dave", TNetrcLogin{"dave", "justpass"}},   // an entry without login fits any
        {"elsewhere.example.net", "", TNetrcLogin{"anonymous", "guest@"}}, // default
        {"elsewhere.example.net", "anonymous", TNetrcLogin{"anonymous", "guest@"}},
    };
    for (const auto& c : cases) {
        const std::optional<TNetrcLogin> found = FindNetrcLogin(common, c.host, c.user);
        ASSERT_EQ(found.has_value(), c.login.has_value()) << c.host << " " << c.user;
        if (found) {
            EXPECT_EQ(found->Login, c.login->Login) << c.host << " " << c.user;
            EXPECT_EQ(found->Password, c.login->Password) << c.host << " " << c.user;
        }
    }
}

TEST(Netrc, FilesWithoutAFittingEntryGiveNothing)
{
    const struct {
        const char* text;
        const char* host;
        const char* user;
    } cases[] = {
        {"", "h", ""},
        {"machine h login a password p", "h", "b"},                 // another user
        {"machine other login a password p\n", "h", ""},
        {"login a password p\nmachine other\n", "h", ""},           // values before any machine
        {"# machine h login a password p\n", "h", ""},              // a comment
        {"macdef x\nmachine h login a password p\n", "h", ""},      // a macro to the end
        {"machine h login a password p\n", "hx", ""},               // whole names only
        {"default login a password p\n", "h", "b"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(FindNetrcLogin(c.text, c.host, c.user).has_value()) << c.text;
}

} // namespace
