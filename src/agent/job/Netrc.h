#pragma once
// A login kept in a netrc file, as ftp(1), curl and lftp read one: tokens
// separated by blanks and line ends, "machine NAME" or "default" opening an
// entry, "login" and "password" (and "account", read and dropped) inside it,
// "macdef NAME" followed by a macro that runs to the next empty line, a line
// whose first token starts with # a comment. A token may be written in
// double quotes, with \" \\ \n \r \t inside.

#include <QByteArray>
#include <QString>

#include <optional>

struct TNetrcLogin
{
    QString Login;
    QString Password; // never logged
};

// The first entry for Host (names compared without case) whose login is
// UserID, or that names no login; when UserID is empty, the first entry for
// Host whatever its login. The "default" entry counts when no entry for
// Host does. Nothing when none fits.
std::optional<TNetrcLogin> FindNetrcLogin(const QByteArray& Text, const QString& Host, const QString& UserID);
