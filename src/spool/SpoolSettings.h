#pragma once
// The runner's command line and environment.

#include <QByteArray>
#include <QList>
#include <QProcessEnvironment>
#include <QString>

#include <optional>
#include <variant>

struct TSpoolSettings
{
    QByteArray Spool;                 // the spool folder, as the file system names it
    int Slots = 1;                    // KOLBREX_SPOOL_JOBS: agents side by side
    QString Agent;                    // KOLBREX_AGENT: the agent program
    std::optional<qint64> MaxTimeSeconds; // KOLBREX_SPOOL_MAXTIME: none without it
};

// Arguments: the runner's (argument 1 the spool folder, DefaultSpool without
// it). The agent is "kolbrex" in ProgramFolder unless KOLBREX_AGENT names one.
// Returns the settings, or the message for a value that is not one.
std::variant<TSpoolSettings, QString> ReadSpoolSettings(const QList<QByteArray>& Arguments,
                                                        const QProcessEnvironment& Environment,
                                                        const QString& ProgramFolder, const QByteArray& DefaultSpool);
