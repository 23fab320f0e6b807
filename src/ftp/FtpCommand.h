#pragma once

#include <QString>
#include <QStringView>
#include <cstdint>

// Which operation a reply belongs to, as told to OnSuccess, OnFailure and
// OnUnSupportedFunction. Values 5 to 7 and 10 to 13 exist but no operation
// reports them.
enum TCmdType : std::uint8_t {
    transChangeDir = 0,
    transMakeDir = 1,
    transDelete = 2,
    transRemoveDir = 3,
    transList = 4,
    transDownload = 8,
    transUpload = 9,
    transCommand = 14,
    transCurrentDir = 15,
};

// The operation a free command line stands for, by its first word (with case).
TCmdType ClassifyCommand(const QString& commandLine);

// A command line must reach the server as exactly one line: a CR or LF in a
// name would let it carry a second command, and a NUL would end the text
// there, line end and all, so the next command would run into it.
bool IsSingleLine(QStringView text);
