// TSocketAddress: an IPv4 or IPv6 address with a port, held as the kernel's
// own sockaddr_storage so it goes to connect, bind and accept unchanged.
//
// An IPv4-mapped IPv6 address (::ffff:127.0.0.1, what a dual-stack socket
// reports for an IPv4 peer) is the same host as its IPv4 form: SameHost and
// == say so, and Text shows the IPv4 form.
#pragma once

#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <sys/socket.h>

class QHostAddress;

// Whether Text may name a host: a name or an address literal holds no white
// space or control character. The classic address parser stops at a blank,
// so "127.0.0.1 extra" would otherwise reach 127.0.0.1. Empty text passes:
// the lookup decides what no name means.
bool IsHostText(QStringView Text);

class TSocketAddress {
public:
    // Empty: no family, no address.
    TSocketAddress() = default;
    // From what the kernel filled in (accept, getsockname, getpeername).
    TSocketAddress(const sockaddr* Address, socklen_t Length);
    TSocketAddress(const QHostAddress& Address, quint16 Port);

    // An address literal, an IPv6 one with or without brackets ("::1",
    // "[::1]"), an IPv4 one in any form the classic dotted parser takes
    // ("127.0.0.1", "127.1"). Empty for anything else, host names included.
    static TSocketAddress Parse(QStringView Text, quint16 Port = 0);
    // The wildcard address of a family (AF_INET or AF_INET6).
    static TSocketAddress Any(int Family, quint16 Port = 0);

    bool IsEmpty() const { return Family() == AF_UNSPEC; }
    // AF_INET, AF_INET6 or AF_UNSPEC (empty).
    int Family() const { return FStorage.ss_family; }
    // IPv4, or an IPv4-mapped IPv6 address.
    bool IsIPv4() const;
    quint16 Port() const;
    void SetPort(quint16 Port);
    TSocketAddress WithPort(quint16 Port) const;
    // The IPv4 form of an IPv4-mapped address; otherwise the address itself.
    TSocketAddress Unmapped() const;
    // The address without the port ("127.0.0.1", "::1"); empty when empty.
    QString Text() const;
    // The four bytes of an IPv4 address in network order, 0 for others.
    quint32 IPv4() const;

    // 127.0.0.0/8 or ::1, also in the IPv4-mapped form.
    bool IsLoopback() const;
    // The same host, ports aside.
    bool SameHost(const TSocketAddress& Other) const;
    bool operator==(const TSocketAddress& Other) const { return SameHost(Other) && Port() == Other.Port(); }

    const sockaddr* Native() const { return reinterpret_cast<const sockaddr*>(&FStorage); }
    socklen_t NativeLength() const;

private:
    sockaddr_storage FStorage{};
};
