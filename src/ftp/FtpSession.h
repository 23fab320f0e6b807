// TFtpSession: a job's remote side over FTP. It owns the TFtpClient that
// does the work and makes the protocol's decisions the job leaves to it:
// which reply means "no such file" or "cannot resume", SIZE or the listing,
// what the server announced. The client's settings and events stay its own:
// whoever chooses FTP configures Client() and binds its events.
#pragma once

#include "FtpClient.h"

#include <RemoteSession.h>

#include <optional>

// How folders are listed: LIST, MLSD, or MLSD where the server offers it.
enum class TFtpListMode { List, Mlsd, Auto };

class TFtpSession : public TRemoteSession
{
public:
    TFtpSession();

    TFtpClient& Client() { return FClient; }
    const TFtpClient& Client() const { return FClient; }

    // Set before the first Connect.
    TFtpListMode ListMode = TFtpListMode::List;

    std::unique_ptr<TRemoteSession> Twin() const override;
    QString Host() const override { return FClient.Host; }
    int Port() const override { return FClient.Port; }
    void Connect() override;
    void ChooseFeatures() override;
    bool Connected() const override { return FClient.Connected(); }
    void Disconnect() override { FClient.Disconnect(); }
    void Abort() override { FClient.Abort(); }
    void Probe() override;
    void ChangeDirectory(const QString& Folder) override { FClient.ChangeDirectory(Folder); }
    void MakeDirectory(const QString& Folder) override { FClient.MakeDirectory(Folder); }
    void SetTransferMode(TTransferMode Mode) override;

    QList<TRemoteEntry> List(const QString& Pattern) override;
    std::optional<TRemoteEntry> FindFile(const QString& Name) override;
    std::optional<qint64> RemoteSize(const QString& Name) override;

    bool Fetch(const QString& Remote, const QString& Local, qint64 Offset) override;
    void Send(const QString& Local, const QString& Remote, qint64 Offset) override;
    bool FetchSizeChecked() const override { return FClient.StatedSize().has_value(); }
    void Remove(const QString& Remote) override;
    void Rename(const QString& From, const QString& To) override { FClient.RenameRemoteFile(From, To); }

    QString DigestName() const override;
    QString ServerDigest(const QString& Remote) override;
    QString DataDigest() const override { return FClient.DataDigest(); }

    QString Lacks(TRemoteCapability Capability) const override;
    QDateTime ModificationTime(const QString& Remote) override { return FClient.ModificationTime(Remote); }
    void SetModificationTime(const QString& Remote, const QDateTime& When) override
    {
        FClient.SetModificationTime(Remote, When);
    }

private:
    // The file entries of the last listing.
    QList<TRemoteEntry> ListedFiles() const;
    // A server that lacks what the job demands: the session ends, and the job with Why.
    [[noreturn]] void Refuse(const QString& Why);

    TFtpClient FClient;
    std::optional<TDigestCommand> FDigest; // chosen after the first login
};
