// Callback types of the socket component and its timer. An empty callback is
// skipped wherever one is fired.
#pragma once

#include <QString>
#include <QtGlobal>
#include <functional>

class QObject;

using TNotifyEvent = std::function<void(QObject* Sender)>;
using TOnStatus = std::function<void(QObject* Sender, const QString& Status)>;
using THandlerEvent = std::function<void(bool& Handled)>;
using TOnHostResolved = std::function<void(QObject* Sender)>;
using TOnErrorEvent = std::function<void(QObject* Sender, quint16 Errno, const QString& Errmsg)>;
