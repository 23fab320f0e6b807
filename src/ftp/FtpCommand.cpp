/*
 * Sorts a free command line by its verb and tells whether a text would go out as one line.
 */
#include "FtpCommand.h"

TCmdType ClassifyCommand(const QString& commandLine)
{
    // Both "CWD" and "CWD /pub" give "CWD " here.
    const QString word = commandLine.section(u' ', 0, 0) + u' ';
    if (word == u"CWD ")
        return transChangeDir;
    if (word == u"DELE ")
        return transDelete;
    if (word == u"MKD ")
        return transMakeDir;
    if (word == u"RMD ")
        return transRemoveDir;
    if (commandLine == u"PWD")
        return transCurrentDir;
    return transCommand;
}

bool IsSingleLine(QStringView text)
{
    return !text.contains(u'\r') && !text.contains(u'\n') && !text.contains(QChar(u'\0'));
}
