// TSftpSession: a job's remote side over SFTP. It owns the TSftpClient that
// does the work and answers in the job's words: masks are matched here on a
// folder's entries (SFTP has no server-side globbing), Remote.dir gets the
// server's `ls -l` lines, sizes and times come from the files' attributes.
// The client's settings stay its own: whoever chooses SFTP configures Client().
#pragma once

#include "SftpClient.h"

#include <RemoteSession.h>

class TSftpSession : public TRemoteSession
{
public:
    TSftpSession();

    TSftpClient& Client() { return FClient; }
    const TSftpClient& Client() const { return FClient; }

    // Where "Remote.dir" goes; empty: beside the executable.
    QString ListingFolder;

    std::unique_ptr<TRemoteSession> Twin() const override;
    QString Host() const override { return FClient.Host; }
    int Port() const override { return FClient.Port; }
    void Connect() override { FClient.Connect(); }
    void ChooseFeatures() override;
    bool Connected() const override { return FClient.Connected(); }
    void Disconnect() override { FClient.Disconnect(); }
    void Abort() override { FClient.Abort(); }
    void Probe() override;
    void ChangeDirectory(const QString& Folder) override;
    void MakeDirectory(const QString& Folder) override;
    // SFTP moves every file's bytes as they are.
    void SetTransferMode(TTransferMode) override {}

    QList<TRemoteEntry> List(const QString& Pattern) override;
    std::optional<TRemoteEntry> FindFile(const QString& Name) override;
    std::optional<qint64> RemoteSize(const QString& Name) override;

    bool Fetch(const QString& Remote, const QString& Local, qint64 Offset) override;
    void Send(const QString& Local, const QString& Remote, qint64 Offset) override;
    bool FetchSizeChecked() const override { return FClient.StatedSize().has_value(); }
    void Remove(const QString& Remote) override;
    void Rename(const QString& From, const QString& To) override;

    // SFTP version 3 gives no digests of files.
    QString DigestName() const override { return {}; }
    QString ServerDigest(const QString& Remote) override;
    QString DataDigest() const override { return {}; }

    QString Lacks(TRemoteCapability) const override { return {}; }
    QDateTime ModificationTime(const QString& Remote) override;
    void SetModificationTime(const QString& Remote, const QDateTime& When) override;

    QString ListingFile() const;

private:
    TSftpClient FClient;
};
