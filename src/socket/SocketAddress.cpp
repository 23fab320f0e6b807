#include "SocketAddress.h"

#include <QHostAddress>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace {

const sockaddr_in& AsIPv4(const sockaddr_storage& Storage) { return reinterpret_cast<const sockaddr_in&>(Storage); }
sockaddr_in& AsIPv4(sockaddr_storage& Storage) { return reinterpret_cast<sockaddr_in&>(Storage); }
const sockaddr_in6& AsIPv6(const sockaddr_storage& Storage) { return reinterpret_cast<const sockaddr_in6&>(Storage); }
sockaddr_in6& AsIPv6(sockaddr_storage& Storage) { return reinterpret_cast<sockaddr_in6&>(Storage); }

// Address must already be in network order, while Port is in host order and is swapped here.
TSocketAddress FromIPv4(in_addr_t Address, quint16 Port)
{
    sockaddr_in In{};
    In.sin_family = AF_INET;
    In.sin_addr.s_addr = Address;
    In.sin_port = htons(Port);
    return TSocketAddress(reinterpret_cast<const sockaddr*>(&In), sizeof In);
}

TSocketAddress FromIPv6(const in6_addr& Address, quint16 Port)
{
    sockaddr_in6 In{};
    In.sin6_family = AF_INET6;
    In.sin6_addr = Address;
    In.sin6_port = htons(Port);
    return TSocketAddress(reinterpret_cast<const sockaddr*>(&In), sizeof In);
}

} // namespace

bool IsHostText(QStringView Text)
{
    return std::none_of(Text.begin(), Text.end(), [](QChar C) { return C.isSpace() || C.category() == QChar::Other_Control; });
}

TSocketAddress::TSocketAddress(const sockaddr* Address, socklen_t Length)
{
    if (Address == nullptr)
        return;
    // The family decides how many bytes are required. Another family gives 0, and that or a Length
    // that is too short leaves the object empty; bytes beyond the structure are not copied.
    const socklen_t Needed = Address->sa_family == AF_INET ? socklen_t(sizeof(sockaddr_in))
                             : Address->sa_family == AF_INET6 ? socklen_t(sizeof(sockaddr_in6))
                                                              : 0;
    if (Needed != 0 && Length >= Needed)
        std::memcpy(&FStorage, Address, Needed);
}

TSocketAddress::TSocketAddress(const QHostAddress& Address, quint16 Port)
{
    bool IsV4 = false;
    // This conversion can also succeed for an IPv4-mapped IPv6 address, so the protocol is checked
    // as well and such an address keeps its IPv6 form. The result is in host order, hence the
    // htonl.
    const quint32 V4 = Address.toIPv4Address(&IsV4);
    if (Address.protocol() == QAbstractSocket::IPv4Protocol && IsV4) {
        *this = FromIPv4(htonl(V4), Port);
    } else if (Address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR Bytes = Address.toIPv6Address();
        in6_addr In{};
        std::memcpy(&In, Bytes.c, sizeof In);
        *this = FromIPv6(In, Port);
    }
}

TSocketAddress TSocketAddress::Parse(QStringView Text, quint16 Port)
{
    QStringView Inner = Text;
    // The size test comes first because front and back need a non-empty view.
    const bool Bracketed = Inner.size() >= 2 && Inner.front() == u'[' && Inner.back() == u']';
    if (Bracketed)
        Inner = Inner.mid(1, Inner.size() - 2);
    const QByteArray Bytes = Inner.toLatin1();
    // A colon settles the family: with one, the text is IPv6 or nothing and never reaches the
    // dotted parser.
    if (Inner.contains(u':')) {
        in6_addr In{};
        if (::inet_pton(AF_INET6, Bytes.constData(), &In) == 1)
            return FromIPv6(In, Port);
        return {};
    }
    if (Bracketed || Bytes.isEmpty())
        return {};
    // The classic parser: it also takes "127.1" and hexadecimal parts, and
    // gives 255.255.255.255 as its failure value, which a name lookup then gets.
    const in_addr_t Dotted = ::inet_addr(Bytes.constData());
    if (Dotted == INADDR_NONE)
        return {};
    return FromIPv4(Dotted, Port);
}

TSocketAddress TSocketAddress::Any(int Family, quint16 Port)
{
    // Any family other than AF_INET6 gets the IPv4 wildcard.
    return Family == AF_INET6 ? FromIPv6(in6addr_any, Port) : FromIPv4(htonl(INADDR_ANY), Port);
}

bool TSocketAddress::IsIPv4() const
{
    return Unmapped().Family() == AF_INET;
}

quint16 TSocketAddress::Port() const
{
    switch (Family()) {
    case AF_INET: return ntohs(AsIPv4(FStorage).sin_port);
    case AF_INET6: return ntohs(AsIPv6(FStorage).sin6_port);
    default: return 0;
    }
}

void TSocketAddress::SetPort(quint16 Port)
{
    // An empty address has no place for a port, so the call changes nothing and WithPort on an
    // empty address returns an empty one.
    if (Family() == AF_INET)
        AsIPv4(FStorage).sin_port = htons(Port);
    else if (Family() == AF_INET6)
        AsIPv6(FStorage).sin6_port = htons(Port);
}

TSocketAddress TSocketAddress::WithPort(quint16 Port) const
{
    TSocketAddress Copy = *this;
    Copy.SetPort(Port);
    return Copy;
}

TSocketAddress TSocketAddress::Unmapped() const
{
    if (Family() != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&AsIPv6(FStorage).sin6_addr))
        return *this;
    in_addr_t V4;
    std::memcpy(&V4, AsIPv6(FStorage).sin6_addr.s6_addr + 12, sizeof V4);
    return FromIPv4(V4, Port());
}

QString TSocketAddress::Text() const
{
    const TSocketAddress Plain = Unmapped();
    // Large enough for either family; the zero fill makes the text of an empty address empty.
    char Buffer[INET6_ADDRSTRLEN] = {};
    if (Plain.Family() == AF_INET)
        ::inet_ntop(AF_INET, &AsIPv4(Plain.FStorage).sin_addr, Buffer, sizeof Buffer);
    else if (Plain.Family() == AF_INET6)
        ::inet_ntop(AF_INET6, &AsIPv6(Plain.FStorage).sin6_addr, Buffer, sizeof Buffer);
    return QString::fromLatin1(Buffer);
}

quint32 TSocketAddress::IPv4() const
{
    const TSocketAddress Plain = Unmapped();
    return Plain.Family() == AF_INET ? AsIPv4(Plain.FStorage).sin_addr.s_addr : 0;
}

bool TSocketAddress::IsLoopback() const
{
    const TSocketAddress Plain = Unmapped();
    if (Plain.Family() == AF_INET)
        return (ntohl(AsIPv4(Plain.FStorage).sin_addr.s_addr) >> 24) == 127;
    return Plain.Family() == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&AsIPv6(Plain.FStorage).sin6_addr);
}

bool TSocketAddress::SameHost(const TSocketAddress& Other) const
{
    const TSocketAddress A = Unmapped();
    const TSocketAddress B = Other.Unmapped();
    if (A.Family() != B.Family())
        return false;
    switch (A.Family()) {
    case AF_INET: return AsIPv4(A.FStorage).sin_addr.s_addr == AsIPv4(B.FStorage).sin_addr.s_addr;
    case AF_INET6: return IN6_ARE_ADDR_EQUAL(&AsIPv6(A.FStorage).sin6_addr, &AsIPv6(B.FStorage).sin6_addr);
    default: return true; // both empty
    }
}

socklen_t TSocketAddress::NativeLength() const
{
    // The exact structure size for the family, not that of the larger storage behind Native.
    switch (Family()) {
    case AF_INET: return sizeof(sockaddr_in);
    case AF_INET6: return sizeof(sockaddr_in6);
    default: return 0;
    }
}
