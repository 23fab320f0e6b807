#pragma once
// Everything a job run works with, owned by the main window and lent to the
// job loader, the transfer list builder and the transfer loop.

#include "AgentState.h"
#include "AgentView.h"
#include "TransferLog.h"

class TDialUp;
class TFtpEventLog;
class TRemoteSession;

struct TAgentContext
{
    TAgentState& State;
    TTransferList& Lists;
    TTransferLog& Log;
    TRemoteSession& Session; // the remote side, whatever its protocol
    TDialUp& Dialup;
    TAgentView& View;
    TFtpEventLog& Events; // the handlers of Session's events
};
