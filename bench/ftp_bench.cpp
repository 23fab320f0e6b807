// One transfer through TFtpClient, timed by bench/ftp_bench.sh beside curl:
//
//   ftp_bench upload|download PORT USER LOCAL REMOTE
//
// The password comes in KOLBREX_FTP_PASSWORD, so it shows on no command line.
// Connects to 127.0.0.1:PORT, logs in, sets TYPE I, moves the file, quits.
#include "FtpClient.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    QCoreApplication App(argc, argv);
    if (argc != 6 || (std::strcmp(argv[1], "upload") != 0 && std::strcmp(argv[1], "download") != 0)) {
        std::fprintf(stderr, "usage: %s upload|download PORT USER LOCAL REMOTE\n", argv[0]);
        return 2;
    }
    const bool Upload = std::strcmp(argv[1], "upload") == 0;
    const QString Local = QString::fromLocal8Bit(argv[4]);
    const QString Remote = QString::fromLocal8Bit(argv[5]);
    TFtpClient Ftp;
    Ftp.Host = QStringLiteral("127.0.0.1");
    Ftp.Port = QString::fromLatin1(argv[2]).toInt();
    Ftp.UserID = QString::fromLocal8Bit(argv[3]);
    Ftp.Password = qEnvironmentVariable("KOLBREX_FTP_PASSWORD");
    Ftp.Timeout = 30000;
    try {
        Ftp.Connect();
        Ftp.SetTransferMode(2);
        QElapsedTimer Clock;
        Clock.start();
        if (Upload)
            Ftp.Upload(Local, Remote);
        else
            Ftp.Download(Remote, Local);
        const double Seconds = Clock.nsecsElapsed() / 1e9;
        const qint64 Bytes = Ftp.TransferSize();
        Ftp.Disconnect();
        std::printf("%lld bytes in %.3f s\n", static_cast<long long>(Bytes), Seconds);
    } catch (const Exception& Error) {
        std::fprintf(stderr, "ftp_bench: %s\n", Error.what());
        return 1;
    }
    return 0;
}
