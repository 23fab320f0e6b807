#pragma once
// Loading the job: the [FTP] and [DIALUP] sections into the FTP or SFTP session and
// the agent state, Finished=0, and the connection.

#include <QString>

struct TAgentContext;
class TFtpSession;
class TSftpSession;

enum class TRemoteProtocol { Ftp, Sftp };

// The job file's Protocol: FTP (also when missing or empty) or SFTP;
// anything else stops the job.
TRemoteProtocol ReadProtocol(const QString& JobFile);

// Ftp or Sftp: Context's session, configured here. Throws whatever fails; a
// failed connect has already been logged as " [TRANSFER]: Connect error: "
// with its message, and kept as the run's failure with the host and port.
void LoadJob(TAgentContext& Context, TFtpSession& Ftp);
void LoadJob(TAgentContext& Context, TSftpSession& Sftp);
