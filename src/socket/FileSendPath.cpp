#include "FileSendPath.h"

#include <QString>
#include <QtGlobal>

TFileSendPath ChooseFileSendPath(const TSocketAddress& Local, const TSocketAddress& Peer, QStringView Forced)
{
    if (Forced == u"sendfile")
        return TFileSendPath::Kernel;
    if (Forced == u"copy")
        return TFileSendPath::Copy;
    const bool ThisMachine = Peer.IsLoopback() || (!Peer.IsEmpty() && Peer.SameHost(Local));
    return ThisMachine ? TFileSendPath::Copy : TFileSendPath::Kernel;
}

TFileSendPath FileSendPathFor(const TSocketAddress& Local, const TSocketAddress& Peer)
{
    return ChooseFileSendPath(Local, Peer, qEnvironmentVariable("KOLBREX_FILE_SEND"));
}
