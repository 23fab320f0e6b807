#pragma once
// The spool folder and the folders the runner keeps in it: running/ (one
// claim folder per job an agent runs) and failed/ (one folder per job that
// did not complete, with its reason). Every path is bytes, as the file
// system has it. Files the runner makes are 0600, folders 0700. Inside its
// folders the runner never works through a link: one planted where a claim
// folder was leads it nowhere.

#include "Claim.h"
#include "SpoolScan.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

// An exclusive lock on a folder (flock), held while it lives; none when
// the folder cannot be opened.
class TFolderLock
{
public:
    explicit TFolderLock(const QByteArray& Folder);
    ~TFolderLock();
    TFolderLock(const TFolderLock&) = delete;
    TFolderLock& operator=(const TFolderLock&) = delete;

private:
    int fd_ = -1;
};

class TSpoolFolders
{
public:
    explicit TSpoolFolders(QByteArray Spool);

    // Makes running/ and failed/; the reason when it cannot.
    std::optional<QString> Prepare() const;

    // The spool's entries (running/ and failed/ among them, as folders).
    std::vector<TSpoolEntry> List() const;

    // Moves job Name into a new claim folder FolderName that holds Record
    // and the name.
    // Returns the claim folder's path; nullopt when the name is gone (another
    // runner took it first) or names no regular file any longer.
    std::optional<QByteArray> Claim(const QByteArray& Name, const QByteArray& FolderName, const TClaim& Record) const;
    // Replaces the claim folder's record at once.
    bool WriteRecord(const QByteArray& Folder, const TClaim& Record) const;
    std::optional<TClaim> ReadRecord(const QByteArray& Folder) const;
    // The claim folders in running/, as paths.
    std::vector<QByteArray> Claims() const;
    // Held by the runners of a host while they put stale claims back.
    TFolderLock LockClaims() const { return TFolderLock(running_); }
    // Seconds since the claim folder's record was last written; 0 when unknown.
    qint64 RecordAge(const QByteArray& Folder) const;
    // The name of the job a claim folder holds (kept apart, for when its
    // agent has deleted the job).
    std::optional<QByteArray> NameIn(const QByteArray& Folder) const;

    // The job in its claim folder: under a plain name, so that no name a
    // writer chose ever reaches the agent's command line.
    static QByteArray JobPath(const QByteArray& Folder) { return Folder + "/job"; }
    static QByteArray CopyPath(const QByteArray& Folder) { return Folder + "/.copy"; }

    // Keeps a copy of the claimed job, as it was before its agent started.
    bool KeepCopy(const QByteArray& Folder) const;
    // Puts the job back into the spool under its name: the file its agent
    // left, else the copy. False when the spool holds that name again.
    bool PutBack(const QByteArray& Folder, const QByteArray& Name) const;
    // Moves the file From to failed/, under Name, with Reason in a file
    // ".reason" beside it. Returns the folder it went to; nullopt when it
    // could not be moved (it then stays where it is).
    std::optional<QByteArray> MoveToFailed(const QByteArray& From, const QByteArray& Name, const QString& Reason) const;
    // Removes the claim folder with the runner's own records in it; a job
    // still in it keeps it.
    void Release(const QByteArray& Folder) const;

    QByteArray SpoolPath(const QByteArray& Name) const { return spool_ + '/' + Name; }

private:
    QByteArray spool_;
    QByteArray running_;
    QByteArray failed_;
};

bool IsRegularFile(const QByteArray& Path);
// Whether the claim or failed folder Folder, not a link, holds a regular file Name.
bool IsRegularFileIn(const QByteArray& Folder, const char* Name);

// Whether the process still runs (and is the one that started at its start time).
bool ProcessAlive(const TProcessId& Process);
// The process's start time, 0 when it cannot be read.
quint64 ProcessStart(qint64 Pid);
