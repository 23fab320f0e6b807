// One transfer through TSftpClient, timed by bench/sftp_bench.sh beside
// OpenSSH's sftp:
//
//   sftp_bench upload|download PORT USER LOCAL REMOTE KNOWN_HOSTS
//
// The password comes in KOLBREX_SFTP_PASSWORD, so it shows on no command
// line. Connects to 127.0.0.1:PORT, checks the host key against
// KNOWN_HOSTS, logs in, moves the file, disconnects.
#include "SftpClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    QCoreApplication App(argc, argv);
    if (argc != 7 || (std::strcmp(argv[1], "upload") != 0 && std::strcmp(argv[1], "download") != 0)) {
        std::fprintf(stderr, "usage: %s upload|download PORT USER LOCAL REMOTE KNOWN_HOSTS\n", argv[0]);
        return 2;
    }
    const bool Upload = std::strcmp(argv[1], "upload") == 0;
    const QString Local = QString::fromLocal8Bit(argv[4]);
    const QByteArray Remote = argv[5];
    TSftpClient Sftp;
    Sftp.Host = QStringLiteral("127.0.0.1");
    Sftp.Port = QString::fromLatin1(argv[2]).toInt();
    Sftp.UserID = QString::fromLocal8Bit(argv[3]);
    Sftp.Password = qEnvironmentVariable("KOLBREX_SFTP_PASSWORD");
    Sftp.KnownHosts = {QString::fromLocal8Bit(argv[6])};
    Sftp.Timeout = 30000;
    try {
        Sftp.Connect();
        QElapsedTimer Clock;
        Clock.start();
        if (Upload)
            Sftp.Upload(Local, Remote);
        else
            Sftp.Download(Remote, Local);
        const double Seconds = Clock.nsecsElapsed() / 1e9;
        const qint64 Bytes = Upload ? Sftp.DataBytesSent() : Sftp.DataBytesReceived();
        Sftp.Disconnect();
        std::printf("%lld bytes in %.3f s\n", static_cast<long long>(Bytes), Seconds);
    } catch (const Exception& Error) {
        std::fprintf(stderr, "sftp_bench: %s\n", Error.what());
        return 1;
    }
    return 0;
}
