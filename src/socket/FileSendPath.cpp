#include "FileSendPath.h"

#include <QString>
#include <QtGlobal>

TFileSendPath ChooseFileSendPath(const TSocketAddress& Peer, QStringView Forced)
{
    if (Forced == u"sendfile")
        return TFileSendPath::Kernel;
    if (Forced == u"copy")
        return TFileSendPath::Copy;
    (void)Peer;
    return TFileSendPath::Kernel;
}

TFileSendPath FileSendPathFor(const TSocketAddress& Peer)
{
    static const QString Forced = qEnvironmentVariable("KOLBREX_FILE_SEND");
    return ChooseFileSendPath(Peer, Forced);
}
