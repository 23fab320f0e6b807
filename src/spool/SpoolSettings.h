#pragma once
// The runner's command line and environment.

#include <QByteArray>
#include <QList>
#include <QProcessEnvironment>
#include <QString>

#include <optional>
#include <variant>

// What the runner is asked to do: run the folder spool or the queue, or,
// with the queue, hand it job files, show it, or queue a failed job again;
// or say how it is used, or its version, touching nothing.
enum class TSpoolCommand { Run, Submit, Status, Retry, Help, Version };

struct TSpoolSettings
{
    TSpoolCommand Command = TSpoolCommand::Run;
    std::optional<QByteArray> Queue;  // --queue: the libpq connection string or URI
    QByteArray Spool;                 // the spool folder, as the file system names it; with the
                                      // queue, the folder it feeds from (none when empty)
    QList<QByteArray> Files;          // --submit: the job files
    bool Json = false;                // --status --json
    qint64 RetryId = 0;               // --retry
    int Slots = 1;                    // KOLBREX_SPOOL_JOBS: agents side by side
    QString Agent;                    // KOLBREX_AGENT: the agent program
    std::optional<qint64> MaxTimeSeconds; // KOLBREX_SPOOL_MAXTIME: none without it
};

// Arguments: the runner's ("[SPOOL]", DefaultSpool without it; or "--queue
// URL" followed by "[FOLDER]", "--submit FILE...", "--status [--json]" or
// "--retry ID"; or "--help", "-h", "--version" alone). The agent is
// "kolbrex" in ProgramFolder unless KOLBREX_AGENT names one.
// Returns the settings, or the message for a value that is not one.
std::variant<TSpoolSettings, QString> ReadSpoolSettings(const QList<QByteArray>& Arguments,
                                                        const QProcessEnvironment& Environment,
                                                        const QString& ProgramFolder, const QByteArray& DefaultSpool);
