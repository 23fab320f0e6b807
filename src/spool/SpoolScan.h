#pragma once
// Which entries of the spool folder run now, which wait, which go to failed/.

#include <QByteArray>
#include <QString>

#include <vector>

enum class TEntryKind { File, Link, Folder, Other };

struct TSpoolEntry
{
    QByteArray Name;
    TEntryKind Kind = TEntryKind::File;
    int OpenError = 0;     // errno of opening the file for reading; 0: readable
    qint64 ModifiedMs = 0; // last change, milliseconds since the epoch
};

enum class TJobAction { Run, Wait, Fail };

struct TJobDecision
{
    QByteArray Name;
    TJobAction Action = TJobAction::Run;
    QString Reason; // why it fails
};

// A file changed this recently may still be written in place.
constexpr qint64 SettleMs = 2000;

// The job files among Entries, in name order (bytewise): those to run,
// those still settling at NowMs, and those that cannot be read. Links,
// folders, other kinds and dot-names are left alone and not listed.
std::vector<TJobDecision> DecideJobs(const std::vector<TSpoolEntry>& Entries, qint64 NowMs);
