#include "OthersAccess.h"

#include <QtEndian>

namespace {

// The entries of a POSIX access ACL as Linux stores them: a version, then
// tag, permissions and id of each entry, little-endian.
constexpr quint32 AclVersion = 2;
constexpr quint16 AclUser = 0x02, AclGroupObj = 0x04, AclGroup = 0x08, AclMask = 0x10, AclOther = 0x20;
constexpr qsizetype AclHeader = 4, AclEntry = 8;

} // namespace

int OthersAccess(mode_t Mode, uid_t Owner, uid_t Self, const QByteArray& Acl)
{
    const int ByMode = int(((Mode >> 3) | Mode) & 07);
    const auto* Bytes = reinterpret_cast<const uchar*>(Acl.constData());
    if (Acl.size() < AclHeader || (Acl.size() - AclHeader) % AclEntry != 0
        || qFromLittleEndian<quint32>(Bytes) != AclVersion)
        return ByMode; // none, or one this code cannot read: the mode tells the most
    int Granted = 0, Other = 0, Mask = 07;
    for (qsizetype At = AclHeader; At < Acl.size(); At += AclEntry) {
        const quint16 Tag = qFromLittleEndian<quint16>(Bytes + At);
        const int Permissions = qFromLittleEndian<quint16>(Bytes + At + 2) & 07;
        const quint32 Id = qFromLittleEndian<quint32>(Bytes + At + 4);
        if (Tag == AclUser && Id != Owner && Id != Self)
            Granted |= Permissions;
        else if (Tag == AclGroupObj || Tag == AclGroup)
            Granted |= Permissions;
        else if (Tag == AclMask)
            Mask = Permissions;
        else if (Tag == AclOther)
            Other = Permissions;
    }
    return (Granted & Mask) | Other;
}
