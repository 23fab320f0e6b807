// Machine listings (MLSD) and the exact times servers give (MLSD's modify
// fact, MDTM, MFMT): "fact=value;...; name" lines read into entries, and
// "YYYYMMDDHHMMSS[.sss]" times in UTC. Pure text work, no sockets.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringView>

#include <optional>

// The time of "YYYYMMDDHHMMSS" with optional fractions of a second, in UTC;
// nothing for any other text or a time that is no calendar time.
std::optional<QDateTime> ParseFtpTime(QStringView Text);

// "YYYYMMDDHHMMSS" of a time, in UTC (whole seconds: not every server takes fractions).
QString FtpTimeText(const QDateTime& When);

struct TMlsdEntry {
    QString name;                      // everything after the facts' blank, blanks included
    bool directory = false;            // type=dir
    std::optional<qint64> size;        // the size fact
    std::optional<QDateTime> modified; // the modify fact, in UTC, when it reads as a time
    QString permissions;               // the perm fact, as the server wrote it
};

// The file or folder a line of an MLSD listing describes; nothing for the
// folder itself and its parent (cdir, pdir), other kinds (links, devices), a
// line without a type fact and any malformed line. Fact names count in any case.
std::optional<TMlsdEntry> ParseMlsdLine(QStringView Line);
