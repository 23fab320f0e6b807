// The texts that carry a data connection's address: the replies to EPSV and
// PASV, and the EPRT argument. Pure functions, no sockets.
#pragma once

#include "SocketAddress.h"

#include <QString>
#include <QStringView>

#include <optional>

// The port of a 229 reply, "229 Entering Extended Passive Mode (|||6446|)",
// whatever the delimiter (any printable character but a digit). Nothing when
// the line holds no such part or the port is 0 or above 65535.
std::optional<quint16> ParseEpsvReply(QStringView Line);

// The address and port of a 227 reply, "227 Entering Passive Mode
// (127,0,0,1,4,1)", with or without the parentheses: the first six numbers
// after the code, separated by commas. Nothing when a number is above 255 or
// the port is 0.
std::optional<TSocketAddress> ParsePasvReply(QStringView Line);

// "|1|127.0.0.1|5001|" or "|2|::1|5001|".
QString EprtArgument(const TSocketAddress& Address);
