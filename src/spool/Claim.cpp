#include "Claim.h"

#include <QList>

#include <algorithm>

namespace {

QByteArray ProcessText(const TProcessId& Process)
{
    return QByteArray::number(Process.Pid) + ' ' + QByteArray::number(Process.Start);
}

std::optional<TProcessId> ParseProcess(const QList<QByteArray>& Words)
{
    // Exactly the keyword, the pid and the start time: a doubled space makes an empty fourth word,
    // and the line is refused.
    if (Words.size() != 3)
        return std::nullopt;
    bool pidOk = false, startOk = false;
    const TProcessId process{Words[1].toLongLong(&pidOk), Words[2].toULongLong(&startOk)};
    if (!pidOk || !startOk || process.Pid <= 0)
        return std::nullopt;
    return process;
}

} // namespace

QByteArray FormatClaim(const TClaim& Claim)
{
    QByteArray text = "host " + Claim.Host + "\nrunner " + ProcessText(Claim.Runner) + '\n';
    if (Claim.Agent)
        text += "agent " + ProcessText(*Claim.Agent) + '\n';
    return text;
}

std::optional<TClaim> ParseClaim(const QByteArray& Text)
{
    TClaim claim;
    bool runner = false;
    for (const QByteArray& line : Text.split('\n')) {
        // The text ends in a line end, so split gives an empty last piece.
        if (line.isEmpty())
            continue;
        const QList<QByteArray> words = line.split(' ');
        if (words[0] == "host" && words.size() == 2 && !words[1].isEmpty()) {
            claim.Host = words[1];
        } else if (words[0] == "runner" || words[0] == "agent") {
            const std::optional<TProcessId> process = ParseProcess(words);
            if (!process)
                return std::nullopt;
            if (words[0] == "runner") {
                claim.Runner = *process;
                runner = true;
            } else {
                claim.Agent = process;
            }
        } else {
            return std::nullopt;
        }
    }
    if (claim.Host.isEmpty() || !runner)
        return std::nullopt;
    return claim;
}

QByteArray ClaimFolderName(const QByteArray& Host, qint64 RunnerPid, int Sequence)
{
    QByteArray host = Host;
    host.replace('/', '_');
    return host + '.' + QByteArray::number(RunnerPid) + '.' + QByteArray::number(Sequence);
}

TClaimState JudgeClaim(const std::optional<TClaim>& Claim, const QByteArray& Host,
                       const std::function<bool(const TProcessId&)>& Alive)
{
    // The host is compared before Alive is asked: a pid from another machine says nothing about
    // the processes of this one.
    if (!Claim || Claim->Host != Host || Alive(Claim->Runner) || (Claim->Agent && Alive(*Claim->Agent)))
        return TClaimState::Held;
    return TClaimState::Stale;
}

bool LongHeldElsewhere(const std::optional<TClaim>& Claim, const QByteArray& Host, qint64 AgeSeconds,
                       std::optional<qint64> MaxTimeSeconds)
{
    return Claim && Claim->Host != Host
        && AgeSeconds > std::max(ForeignClaimNoticeSeconds, MaxTimeSeconds.value_or(0));
}
