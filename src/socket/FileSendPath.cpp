#include "FileSendPath.h"

#include <QFileInfo>
#include <QString>
#include <QtGlobal>

#include <ifaddrs.h>
#include <netinet/in.h>

TFileSendPath ChooseFileSendPath(const TSocketAddress& Local, const TSocketAddress& Peer, bool LocalOnDevice,
                                 QStringView Forced)
{
    if (Forced == u"sendfile")
        return TFileSendPath::Kernel;
    if (Forced == u"copy")
        return TFileSendPath::Copy;
    if (Peer.IsEmpty())
        return TFileSendPath::Kernel;
    // A connection to the machine's own address runs over loopback, whatever
    // interface holds the address.
    const bool ThisKernel = Peer.IsLoopback() || Peer.SameHost(Local) || !LocalOnDevice;
    return ThisKernel ? TFileSendPath::Copy : TFileSendPath::Kernel;
}

bool LocalOnNetworkDevice(const TSocketAddress& Address)
{
    ifaddrs* List = nullptr;
    if (Address.IsEmpty() || ::getifaddrs(&List) != 0)
        return true;
    QString Name;
    for (const ifaddrs* Entry = List; Entry && Name.isEmpty(); Entry = Entry->ifa_next) {
        const sockaddr* Found = Entry->ifa_addr;
        if (!Found || (Found->sa_family != AF_INET && Found->sa_family != AF_INET6))
            continue;
        const socklen_t Length = Found->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (TSocketAddress(Found, Length).SameHost(Address))
            Name = QString::fromLocal8Bit(Entry->ifa_name);
    }
    ::freeifaddrs(List);
    return Name.isEmpty() || QFileInfo::exists(QStringLiteral("/sys/class/net/%1/device").arg(Name));
}

TFileSendPath FileSendPathFor(const TSocketAddress& Local, const TSocketAddress& Peer)
{
    // The interfaces are read once per local address, not for every file: a
    // job's files all leave from the same one. Each thread keeps its own.
    thread_local TSocketAddress Probed;
    thread_local bool OnDevice = true;
    if (!Local.SameHost(Probed)) {
        Probed = Local;
        OnDevice = LocalOnNetworkDevice(Local);
    }
    return ChooseFileSendPath(Local, Peer, OnDevice, qEnvironmentVariable("KOLBREX_FILE_SEND"));
}
