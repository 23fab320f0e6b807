#pragma once
// The agent's process-wide values, shared by the window, the job loader, the
// transfer routine and the FTP event handlers. Main thread only: while
// several sessions move files side by side, each of the others works on a
// copy of its own.

#include "RetryPolicy.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>

struct TAgentState
{
    QString JobFile;        // path of the job file; empty without arguments
    QString JobName;        // [FTP] Name
    QString Report;         // [FTP] Report: where the run's report goes; empty for none
    bool HideForm = false;  // run with the window off-screen
    bool RemoveSource = false;
    // [FTP] Verify: 0 the transfer's own checks only, 1 sizes, 2 sizes after
    // every upload and a digest where the server offers one, 3 as 2 with a
    // digest demanded.
    int Verify = 1;
    // [FTP] KeepTimes: the copy takes the source's modification time.
    bool KeepTimes = false;
    // [FTP] TempName: the pattern of the name an upload travels under until
    // it is complete and checked (see TempName.h); empty: straight to its name.
    QString TempName;
    // [FTP] CreateFolders: an upload's Dest that is missing is made.
    bool CreateFolders = false;
    QString DialService;    // dial-up entry, user name and password for re-dialling
    QString DialUser;
    QString DialPassword;   // never logged
    bool DialActive = false; // re-dial before each retry
    TRetryPolicy Retry;
    // [FTP] Connections: how many sessions may move files side by side.
    int Connections = 1;
    // While several sessions run: passes a Cancel on to the other sessions
    // (the first one learns of it here, through JobCancelled).
    std::function<void()> CancelOthers;
    // Set while a disconnect is expected (Cancel, or the agent's own
    // disconnect); ends the retry loop.
    bool JobCancelled = false;
    // The server dropped the control connection during the current attempt.
    bool SocketClosed = false;
};

// The transfer list: parallel lists, entry i of each describing one file.
struct TTransferList
{
    QStringList TransTypeList;  // "1" ASCII mode, "0" image mode
    QStringList RemoteNameList; // remote file name, without folder
    QStringList LocalPathList;  // local file path
    QStringList RemoteSizeList; // remote size as listed (download jobs)
    QStringList LocalSizeList;  // local size in decimal (upload jobs)
    QList<QDateTime> RemoteTimeList; // exact time an MLSD listing gave, else invalid (download jobs)
};
