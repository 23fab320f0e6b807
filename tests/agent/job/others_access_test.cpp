// What others than a file's owner may do with it, from its mode and ACL as
// setfacl writes them.

#include "job/OthersAccess.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <initializer_list>

namespace {

struct TEntry
{
    quint16 tag;
    quint16 permissions;
    quint32 id = 0xffffffff;
};

QByteArray Acl(std::initializer_list<TEntry> Entries)
{
    QByteArray bytes(4, '\0');
    qToLittleEndian<quint32>(2, bytes.data());
    for (const TEntry& entry : Entries) {
        char raw[8];
        qToLittleEndian<quint16>(entry.tag, raw);
        qToLittleEndian<quint16>(entry.permissions, raw + 2);
        qToLittleEndian<quint32>(entry.id, raw + 4);
        bytes.append(raw, 8);
    }
    return bytes;
}

constexpr quint16 userObj = 0x01, user = 0x02, groupObj = 0x04, group = 0x08, mask = 0x10, other = 0x20;
constexpr uid_t owner = 0, self = 998, stranger = 1000;

TEST(OthersAccess, FromTheModeOrTheAcl)
{
    const struct {
        const char* what;
        mode_t mode;
        QByteArray acl;
        int access;
    } cases[] = {
        {"0600", 0600, {}, 0},
        {"0640", 0640, {}, 4},
        {"0602", 0602, {}, 2},
        {"0711", 0711, {}, 1},
        // systemd's credential: 0400 of root, read for the service's user (ls shows 0440)
        {"user:self:r", 0440, Acl({{userObj, 4}, {user, 4, self}, {groupObj, 0}, {mask, 4}, {other, 0}}), 0},
        {"user:owner:rw", 0460, Acl({{userObj, 4}, {user, 6, owner}, {groupObj, 0}, {mask, 6}, {other, 0}}), 0},
        {"user:stranger:r", 0440, Acl({{userObj, 6}, {user, 4, stranger}, {groupObj, 0}, {mask, 4}, {other, 0}}), 4},
        {"group:staff:r", 0640, Acl({{userObj, 6}, {groupObj, 0}, {group, 4, 50}, {mask, 4}, {other, 0}}), 4},
        {"owning group r", 0640, Acl({{userObj, 6}, {user, 4, self}, {groupObj, 4}, {mask, 4}, {other, 0}}), 4},
        {"masked out", 0600, Acl({{userObj, 6}, {user, 6, stranger}, {groupObj, 0}, {mask, 0}, {other, 0}}), 0},
        {"other w", 0462, Acl({{userObj, 4}, {user, 6, self}, {groupObj, 0}, {mask, 6}, {other, 2}}), 2},
        {"unreadable ACL: the mode", 0440, QByteArray("\x01\x00\x00\x00", 4), 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OthersAccess(c.mode, owner, self, c.acl), c.access) << c.what;
}

} // namespace
