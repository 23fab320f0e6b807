#pragma once
// Shared by the socket tests: a component connected to a plain loopback peer
// on the same thread, a recorder for status texts, and a watchdog that ends
// every wait of a test that would otherwise hang.

#include "AsyncSocket.h"
#include "EventPump.h"
#include "PlainSocket.h"

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

using kolbrex::test::PlainSocket;
using namespace std::chrono_literals;

// Runs F from the event loop as soon as the current wait pumps.
template <typename F>
void soon(F&& Action)
{
    QTimer::singleShot(0, QCoreApplication::instance(), std::forward<F>(Action));
}

// Pumps until Done() or the bound passes; the bound only keeps CI from hanging.
template <typename F>
bool pumpFor(F&& Done, int BoundMs = 5000)
{
    return pumpUntil(std::forward<F>(Done), TWaitStart::CheckFirst, BoundMs) == TWaitResult::Done;
}

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setApplicationTerminating(false);
        TAsyncSocket::ResumeTransfer = false;
        TAsyncSocket::ResumeOffset = 0;
        // A wait that hangs ends as a termination, so the test fails instead of CI hanging.
        Watchdog.setSingleShot(true);
        QObject::connect(&Watchdog, &QTimer::timeout, [] { setApplicationTerminating(); });
        Watchdog.start(20000);
    }
    void TearDown() override
    {
        Watchdog.stop();
        EXPECT_FALSE(applicationTerminating()) << "the watchdog ended a hanging wait";
        setApplicationTerminating(false);
    }

    // Records every status text that passes the component's ReportLevel.
    void Record(TAsyncSocket& Socket, int Level)
    {
        Socket.ReportLevel = Level;
        Socket.OnStatus = [this](QObject*, const QString& Status) { Statuses << Status; };
    }

    // A listener on 127.0.0.1 that the component connects to; Peer is the
    // accepted other end.
    void ConnectPair(TAsyncSocket& Socket)
    {
        Listener = PlainSocket::listenOn();
        ASSERT_TRUE(Listener.valid());
        Socket.Host = QStringLiteral("127.0.0.1");
        Socket.Port = Listener.localPort();
        Socket.Connect();
        ASSERT_TRUE(Socket.Connected());
        ASSERT_EQ(Listener.accept(Peer, 5s), PlainSocket::Result::Ok);
    }

    void PeerSends(const std::string& Bytes)
    {
        ASSERT_EQ(Peer.sendAll(Bytes, 5s), PlainSocket::Result::Ok);
    }

    QStringList Statuses;
    PlainSocket Listener;
    PlainSocket Peer;
    QTimer Watchdog;
};
