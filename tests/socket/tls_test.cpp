// The encrypted read path against a peer that ends its stream in every way:
// only close_notify completes a capture, and a forged or cut record ends it
// at once instead of leaving the reader waiting.
#include "SocketFixture.h"

#include "RealFtpServer.h"
#include "TlsStream.h"

#include <QProcess>
#include <QTemporaryDir>

using kolbrex::test::RealFtpServer;

namespace {

QByteArray Payload()
{
    QByteArray Bytes(300000, Qt::Uninitialized);
    for (int I = 0; I < Bytes.size(); ++I)
        Bytes[I] = char(I % 251);
    return Bytes;
}

} // namespace

class TlsReadTest : public SocketTest {};

TEST_F(TlsReadTest, OnlyCloseNotifyCompletesACapture)
{
    struct Case {
        const char* mode;
        QString error; // the start of it; empty: the capture succeeds
    };
    const Case Cases[] = {
        {"notify", ""},
        {"cut", "Transfer incomplete: the TLS stream ended without close_notify ("},
        {"truncate", "Transfer incomplete: the TLS stream ended without close_notify ("},
        {"garbage", "Transfer incomplete: the TLS stream ended without close_notify ("},
    };
    QTemporaryDir Dir;
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.mode);
        QProcess Peer;
        Peer.start("/usr/bin/python3", {KOLBREX_SOURCE_DIR "/tests/support/tls_peer.py", RealFtpServer::certificateFile(),
                                        RealFtpServer::certificateKeyFile(), C.mode});
        ASSERT_TRUE(Peer.waitForReadyRead(30000)) << Peer.readAllStandardError().toStdString();
        TAsyncSocket Socket;
        Socket.Host = "127.0.0.1";
        Socket.Port = Peer.readLine().trimmed().toInt();
        Socket.Timeout = 5000;
        Socket.Connect();
        const QString Description = Socket.StartTls(std::make_shared<TTlsContext>(
            TTlsTrust{"127.0.0.1", {}, {RealFtpServer::certificateFingerprint().remove(':')}}));
        EXPECT_TRUE(Description.endsWith("trusted by fingerprint")) << Description.toStdString();

        const QString File = Dir.filePath(C.mode);
        QString Error;
        try {
            Socket.CaptureFile(File);
        } catch (const ESockError& E) {
            Error = E.Message();
        }
        if (C.error.isEmpty()) {
            EXPECT_EQ(Error, QString());
            EXPECT_TRUE(Socket.TlsCloseNotifyReceived());
        } else {
            EXPECT_TRUE(Error.startsWith(C.error)) << Error.toStdString();
        }
        QFile Captured(File);
        ASSERT_TRUE(Captured.open(QIODevice::ReadOnly));
        EXPECT_TRUE(Captured.readAll() == Payload());
        EXPECT_EQ(Socket.ReceivedCount(), Payload().size());
        Socket.RequestCloseSocket();
        EXPECT_TRUE(Peer.waitForFinished(30000)); // python starts slowly on a busy machine
    }
}
