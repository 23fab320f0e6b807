#pragma once
// Job files handed to the queue: each stored as a queued job (its text and
// its name), then removed, so that a file is handed over once. Writers may
// keep dropping files into a folder by the spool's rules; the runners of
// every host then feed the queue from it.

#include "QueueDatabase.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <functional>

struct TSubmitted
{
    std::optional<qint64> Id; // the job's id once it is stored
    QString Failure;          // why it was not stored, or not removed after
};

// Stores the file at Path as the job Name (its bytes: the table keeps
// them as text, escaped where they are no UTF-8), then removes it.
TSubmitted SubmitFile(TQueueDatabase& Database, const QByteArray& Path, const QByteArray& Name);

class TQueueFeed
{
public:
    TQueueFeed(TQueueDatabase& Database, QByteArray Folder, QByteArray Host);

    // Hands over the folder's settled job files. False when the database
    // failed; Waiting() then tells whether a file still settles.
    bool Scan();
    bool Waiting() const { return waiting_; }

    std::function<void(const QByteArray& Name, const QString& Text)> OnSay;

private:
    void Say(const QByteArray& Name, const QString& Text) const;

    TQueueDatabase& database_;
    QByteArray folder_;
    QByteArray host_;
    QSet<QByteArray> shown_; // names whose wait or failure was said
    bool waiting_ = false;
    int sequence_ = 0;
};
