#include "QueueRules.h"

#include "JobName.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <array>

namespace {

constexpr std::array<std::pair<TQueueState, const char*>, 4> Names{{
    {TQueueState::Queued, "queued"},
    {TQueueState::Running, "running"},
    {TQueueState::Done, "done"},
    {TQueueState::Failed, "failed"},
}};

} // namespace

QString StateName(TQueueState State)
{
    for (const auto& [state, name] : Names)
        if (state == State)
            return QString::fromLatin1(name);
    return {};
}

std::optional<TQueueState> ParseState(const QString& Name)
{
    for (const auto& [state, name] : Names)
        if (Name == QLatin1String(name))
            return state;
    return std::nullopt;
}

TQueueState StateAfter(TAfterAgent Action)
{
    switch (Action) {
    case TAfterAgent::Done:
        return TQueueState::Done;
    case TAfterAgent::PutBack:
        return TQueueState::Queued;
    case TAfterAgent::Fail:
        break;
    }
    return TQueueState::Failed;
}

QString StatusLine(const TQueueRow& Row)
{
    return QStringList{QString::number(Row.Id), ShownName(Row.Name.toUtf8()), StateName(Row.State),
                       Row.Host.isEmpty() ? QStringLiteral("-") : ShownName(Row.Host.toUtf8()),
                       QString::number(Row.Tries), ShownName(Row.Reason.toUtf8())}
        .join(u'\t');
}

QByteArray StatusJson(const TQueueRow& Row)
{
    const auto orNull = [](const QString& Text) { return Text.isEmpty() ? QJsonValue() : QJsonValue(Text); };
    const QJsonObject object{
        {QStringLiteral("id"), Row.Id},
        {QStringLiteral("name"), Row.Name},
        {QStringLiteral("state"), StateName(Row.State)},
        {QStringLiteral("host"), orNull(Row.Host)},
        {QStringLiteral("tries"), Row.Tries},
        {QStringLiteral("reason"), orNull(Row.Reason)},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}
