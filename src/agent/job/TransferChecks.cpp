#include "TransferChecks.h"

#include "AgentContext.h"
#include "TransferList.h"

#include <RemoteSession.h>

TTransferChecks::TTransferChecks(TAgentContext& Context, bool Download)
    : c_(Context), download_(Download),
      kind_(KindText(Download))
{
}

QString TTransferChecks::Check(const TLandedFile& File)
{
    const TAgentState& s = c_.State;
    undecided_ = false;
    // Without checks, nothing may be removed unchecked: that cannot be undone.
    if (s.Verify == 0 && !s.RemoveSource)
        return {};
    // A source that changed meanwhile is not removed, and its size says nothing.
    const bool sized = download_ ? CheckArrived(File)
        : (s.RemoveSource || s.Verify >= 2) && LocalStamp(File.Local) == File.Source && CheckServerHolds(File);
    // ASCII mode may change line ends on the way: only binary bytes compare.
    if (s.Verify >= 2 && !c_.Session.DigestName().isEmpty() && !File.Ascii && CheckDigest(File))
        return c_.Session.DigestName();
    return sized ? QStringLiteral("size") : QString();
}

// A server that will not give the digest of this file leaves it to the
// sizes, unless Verify=3 demands it.
bool TTransferChecks::CheckDigest(const TLandedFile& File)
{
    TRemoteSession& session = c_.Session;
    QString theirs;
    try {
        theirs = session.ServerDigest(File.Remote);
    } catch (const ERemoteRefusal&) {
        if (c_.State.Verify >= 3)
            throw;
        c_.Log.WriteLog(kind_ + QStringLiteral("No digest from the server, sizes only  ") + File.Remote);
        return false;
    }
    const QString ours = session.DataDigest();
    if (theirs != ours)
        throw ECheckFailed(QStringLiteral("Digest check failed: the server's %1 is %2, the transferred bytes' %3")
                               .arg(session.DigestName(), theirs, ours));
    return true;
}

// A data connection that closed early reads like a complete file: fewer
// bytes than the listing showed fail the attempt (the retry resumes from
// them). In ASCII mode line ends may change the count, so it is not judged.
// True when a size was compared: the listed one here, or the one the server
// stated for the transfer, which the client compared.
bool TTransferChecks::CheckArrived(const TLandedFile& File)
{
    if (File.Ascii)
        return false;
    if (!File.Listed)
        return c_.Session.FetchSizeChecked();
    const qint64 arrived = LocalStamp(File.Local).Size;
    if (arrived < *File.Listed)
        throw Exception(QStringLiteral("Transfer incomplete: %1 of %2 bytes arrived").arg(arrived).arg(*File.Listed));
    return true;
}

// Removing an upload's source cannot be undone: first the server must show
// the whole file. A different size fails the attempt, and the retry sends the
// file whole. A server that shows no size at all cannot decide: sending the
// file again would tell no more, so the file counts as sent and its source
// stays. True when the size was compared.
bool TTransferChecks::CheckServerHolds(const TLandedFile& File)
{
    if (File.Ascii)
        return false;
    const qint64 sent = File.Source.Size;
    const std::optional<qint64> held = c_.Session.RemoteSize(File.Remote);
    if (!held) {
        undecided_ = true;
        c_.Log.WriteLog(kind_ + QStringLiteral("No size from the server, the upload is not confirmed  ") + File.Remote);
        return false;
    }
    if (held != sent)
        throw ECheckFailed(QStringLiteral("Size check failed: the server holds %1 of %2 bytes")
                               .arg(held ? QString::number(*held) : QStringLiteral("none"))
                               .arg(sent));
    return true;
}
