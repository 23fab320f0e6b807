// A TFtpClient for tests against a server on loopback: status texts and
// events are recorded, and every wait of a test is bounded (a guard timer
// ends all waits as a termination would, and fails the test).
#pragma once

#include "EventPump.h"
#include "FtpClient.h"
#include "AsNobody.h"
#include "ScriptedFtpServer.h"
#include "TestFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

// Readable strings in assertion messages.
inline void PrintTo(const QString& Text, std::ostream* Out) { *Out << '"' << Text.toStdString() << '"'; }

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setApplicationTerminating(false);
        Guard.setSingleShot(true);
        QObject::connect(&Guard, &QTimer::timeout, [] {
            ADD_FAILURE() << "the test ran into its time limit";
            setApplicationTerminating(true);
        });
        Guard.start(60000);
    }

    void TearDown() override
    {
        Client.reset();
        Server.reset();
        Guard.stop();
        setApplicationTerminating(false);
    }

    // The scripted server of the test; it outlives the client.
    kolbrex::test::ScriptedFtpServer& Serve(kolbrex::test::FtpScript Script)
    {
        Server = std::make_unique<kolbrex::test::ScriptedFtpServer>(std::move(Script));
        return *Server;
    }

    // The start of a script: the greeting and the login of MakeClient.
    static kolbrex::test::FtpScript LoggedIn()
    {
        kolbrex::test::FtpScript Script;
        Script.greet().login("bob", "secret");
        return Script;
    }

    // A client for 127.0.0.1:Port that logs in as bob/secret.
    TFtpClient& MakeClient(quint16 Port)
    {
        Client = std::make_unique<TFtpClient>();
        Client->Host = QStringLiteral("127.0.0.1");
        Client->Port = Port;
        Client->UserID = QStringLiteral("bob");
        Client->Password = QStringLiteral("secret");
        Client->ReportLevel = 1;
        if (PrivateListingFolder)
            Client->ListingFolder = ListingDir.path();
        Client->OnStatus = [this](QObject*, const QString& Status) { Statuses << Status; };
        Client->OnSuccess = [this](TCmdType Type) { Events << QStringLiteral("success %1").arg(int(Type)); };
        Client->OnUnSupportedFunction = [this](TCmdType Type) {
            Events << QStringLiteral("unsupported %1").arg(int(Type));
        };
        Client->OnTransactionStart = [this](QObject*) { Events << QStringLiteral("start"); };
        Client->OnTransactionStop = [this](QObject*) { Events << QStringLiteral("stop"); };
        return *Client;
    }

    // The message of the exception that Action raises; empty when it raises none.
    template <typename E = Exception, typename F>
    static QString MessageOf(F&& Action)
    {
        try {
            Action();
        } catch (const E& Error) {
            return Error.Message();
        }
        return QString();
    }

    static std::vector<std::string> Lines(std::initializer_list<const char*> List)
    {
        return std::vector<std::string>(List.begin(), List.end());
    }

    std::unique_ptr<kolbrex::test::ScriptedFtpServer> Server;
    std::unique_ptr<TFtpClient> Client;
    QStringList Statuses;
    QStringList Events;
    QTimer Guard;
    // Test processes run side by side: each client lists into a folder of
    // its own, unless the test is about the place beside the executable.
    bool PrivateListingFolder = true;
    QTemporaryDir ListingDir;
};
