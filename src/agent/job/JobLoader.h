#pragma once
// Loading the job: the [FTP] and [DIALUP] sections into the FTP session and
// the agent state, Finished=0, and the connection.

struct TAgentContext;
class TFtpSession;

// Ftp: Context's session, configured here. Throws whatever fails; a failed
// connect has already been logged as " [TRANSFER]: Connect error: " with its
// message, and kept as the run's failure with the host and port.
void LoadJob(TAgentContext& Context, TFtpSession& Ftp);
