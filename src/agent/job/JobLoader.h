#pragma once
// Loading the job: the [FTP] and [DIALUP] sections into the FTP or SFTP session and
// the agent state, Finished=0, and the connection.

#include <SockErrors.h>

#include <QString>

struct TAgentContext;
class TFtpSession;
class TSftpSession;

enum class TRemoteProtocol { Ftp, Sftp };

// The job file cannot say what its author meant: nothing of it ran.
class EInvalidJob : public Exception
{
public:
    using Exception::Exception;
};

// No connection or login came about, after the tries the job allows.
class EConnectFailed : public Exception
{
public:
    EConnectFailed(const QString& Message, bool Login) : Exception(Message), FLogin(Login) {}
    // The server was reached and refused the login.
    bool Login() const noexcept { return FLogin; }

private:
    bool FLogin;
};

// The job file's Protocol: FTP (also when missing or empty) or SFTP;
// anything else stops the job.
TRemoteProtocol ReadProtocol(const QString& JobFile);

// Ftp or Sftp: Context's session, configured here. Throws whatever fails:
// EInvalidJob for a job file that cannot be run, EConnectFailed once the
// connect or login failed for good (already logged as " [TRANSFER]: Connect
// error: " with its message, and kept as the run's failure with the host and
// port).
void LoadJob(TAgentContext& Context, TFtpSession& Ftp);
void LoadJob(TAgentContext& Context, TSftpSession& Sftp);
