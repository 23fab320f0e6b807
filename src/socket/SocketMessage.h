// Internal to the socket component: the posted message event and the tuning
// constant of how many bytes move per socket call.
#pragma once

#include <QEvent>

// Bytes moved per socket call (one read-handler or write-handler run, one
// packet event). A tuning constant: large chunks cost far fewer event-loop
// rounds per megabyte (see bench/socket_bench.cpp).
constexpr qint64 ChunkSize = 256 * 1024;

// A component message (MsgSocketEvent .. MsgReadMore) posted to the component.
class TMessageEvent : public QEvent {
public:
    TMessageEvent(int Message, quint32 Param) : QEvent(QEvent::Type(Message)), Param(Param) {}
    const quint32 Param;
};
