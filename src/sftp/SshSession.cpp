#include "SshSession.h"

#include "AsyncSelect.h"
#include "EventPump.h"
#include "SftpErrors.h"

#include <libssh/libssh.h>

#include <QDir>
#include <QFile>
#include <QObject>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// Host key algorithms in the order asked for when the job knows no key of
// the server's (SHA-1 RSA signatures left out, as OpenSSH does today).
const QStringList DefaultHostKeyAlgorithms = {
    QStringLiteral("ssh-ed25519"), QStringLiteral("ecdsa-sha2-nistp521"),
    QStringLiteral("ecdsa-sha2-nistp384"), QStringLiteral("ecdsa-sha2-nistp256"),
    QStringLiteral("rsa-sha2-512"), QStringLiteral("rsa-sha2-256")};

// The algorithms that prove a key of a known_hosts key type.
QStringList AlgorithmsOf(const QString& KeyType)
{
    if (KeyType == QLatin1String("ssh-rsa"))
        return {QStringLiteral("rsa-sha2-512"), QStringLiteral("rsa-sha2-256")};
    return {KeyType};
}

// The ciphers libssh offers, AES-GCM first where the processor has AES and
// carry-less multiply instructions: there AES-GCM costs each end a fraction
// of ChaCha20-Poly1305, libssh's own first choice (a 1 GiB transfer took a
// fifth less CPU here, and the server's share shrank too). Elsewhere
// libssh's order stands. Both are authenticated ciphers; nothing weaker is
// added.
const char* CipherPreference()
{
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul"))
        return "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
               "aes256-ctr,aes192-ctr,aes128-ctr";
#endif
    return nullptr;
}

// The key files a user keeps for every server, in the order OpenSSH's
// client offers them.
const char* const DefaultKeyFiles[] = {"id_ed25519", "id_ecdsa", "id_rsa"};

// Asked for a key's passphrase: there is none to give. Without it a
// PEM key would have OpenSSL prompt on the terminal, and wait there.
int NoPassphrase(const char*, char*, size_t, int, int, void*)
{
    return -1;
}

} // namespace

TSshSession::TSshSession(QObject* Context, int Fd, int TimeoutMs)
    : FFd(Fd), FTimeoutMs(TimeoutMs)
{
    FSelect = std::make_unique<TAsyncSelect>(Context, [this](int, quint32) { FNews = true; });
    FSelect->Select(FFd, FdRead | FdWrite | FdClose, 0);
    FSelect->MarkConnected();
    FSession = ssh_new();
    if (!FSession) {
        ::close(FFd);
        throw Exception(QStringLiteral("Cannot start an SSH session"));
    }
    // libssh is given a copy of the descriptor: whether or not it closes its
    // own, ours is closed exactly once, by us.
    socket_t SessionFd = ::dup(FFd);
    const int No = 0;
    ssh_options_set(FSession, SSH_OPTIONS_FD, &SessionFd);
    // The job file is the only configuration: no ~/.ssh/config.
    ssh_options_set(FSession, SSH_OPTIONS_PROCESS_CONFIG, &No);
    // Requests are small packets that must leave at once: Nagle's wait for
    // the peer's delayed acknowledgement would stall every round trip. libssh
    // sets this only on sockets it opens itself.
    const int Yes = 1;
    ::setsockopt(FFd, IPPROTO_TCP, TCP_NODELAY, &Yes, sizeof Yes);
    ssh_set_blocking(FSession, 0);
    if (const char* Ciphers = CipherPreference()) {
        ssh_options_set(FSession, SSH_OPTIONS_CIPHERS_C_S, Ciphers);
        ssh_options_set(FSession, SSH_OPTIONS_CIPHERS_S_C, Ciphers);
    }
}

TSshSession::~TSshSession()
{
    Close();
}

void TSshSession::Close()
{
    if (FSelect)
        FSelect->Select(-1, 0, 0);
    if (FChannel) {
        ssh_channel_free(FChannel);
        FChannel = nullptr;
    }
    if (FSession) {
        ssh_disconnect(FSession);
        ssh_free(FSession);
        FSession = nullptr;
    }
    if (FFd >= 0) {
        ::close(FFd);
        FFd = -1;
    }
}

void TSshSession::Fail(const QString& What) const
{
    throw ESockError(QStringLiteral("%1: %2").arg(What, QString::fromUtf8(ssh_get_error(FSession))));
}

template <class TStep> int TSshSession::Repeat(TStep Step, int Again)
{
    for (;;) {
        const int Result = Step();
        if (Result != Again)
            return Result;
        FMoved = true;
        Wait();
    }
}

void TSshSession::Handshake(const QString& Host, const QStringList& HostKeyTypes)
{
    QStringList Algorithms;
    for (const QString& Type : HostKeyTypes)
        Algorithms << AlgorithmsOf(Type);
    for (const QString& Algorithm : DefaultHostKeyAlgorithms)
        if (!Algorithms.contains(Algorithm))
            Algorithms << Algorithm;
    ssh_options_set(FSession, SSH_OPTIONS_HOST, Host.toUtf8().constData());
    ssh_options_set(FSession, SSH_OPTIONS_HOSTKEYS, Algorithms.join(QLatin1Char(',')).toLatin1().constData());
    if (Repeat([this] { return ssh_connect(FSession); }, SSH_AGAIN) != SSH_OK)
        Fail(QStringLiteral("SSH handshake failed"));

    ssh_key Key = nullptr;
    if (ssh_get_server_publickey(FSession, &Key) != SSH_OK)
        Fail(QStringLiteral("SSH handshake failed"));
    char* Base64 = nullptr;
    const int Exported = ssh_pki_export_pubkey_base64(Key, &Base64);
    FKeyType = ssh_key_type_to_char(ssh_key_type(Key));
    ssh_key_free(Key);
    if (Exported != SSH_OK)
        Fail(QStringLiteral("SSH handshake failed"));
    FKeyBlob = QByteArray::fromBase64(Base64);
    ssh_string_free_char(Base64);
}

QString TSshSession::Authenticate(const QString& User, const QString& KeyFile, const QString& Password)
{
    const QByteArray UserBytes = User.toUtf8();
    ssh_options_set(FSession, SSH_OPTIONS_USER, UserBytes.constData());
    // "none" asks the server which methods it offers (and admits a user who needs none).
    int Result = Repeat([this] { return ssh_userauth_none(FSession, nullptr); }, SSH_AUTH_AGAIN);
    if (Result == SSH_AUTH_SUCCESS)
        return QStringLiteral("none");
    if (Result == SSH_AUTH_ERROR)
        Fail(QStringLiteral("SSH login failed"));
    const int Methods = ssh_userauth_list(FSession, nullptr);
    const QByteArray Secret = Password.toUtf8();

    if (!KeyFile.isEmpty()) {
        ssh_key Key = nullptr;
        if (ssh_pki_import_privkey_file(KeyFile.toLocal8Bit().constData(),
                                        Secret.isEmpty() ? nullptr : Secret.constData(),
                                        NoPassphrase, nullptr, &Key) != SSH_OK)
            throw Exception(QStringLiteral("Cannot read the private key (wrong password?): %1").arg(KeyFile));
        Result = Repeat([&] { return ssh_userauth_publickey(FSession, nullptr, Key); }, SSH_AUTH_AGAIN);
        ssh_key_free(Key);
        if (Result == SSH_AUTH_SUCCESS)
            return QStringLiteral("publickey");
        if (Result == SSH_AUTH_ERROR)
            Fail(QStringLiteral("SSH login failed"));
        throw ESftpError(QStringLiteral("Login refused: the server does not accept the key of %1 for %2")
                             .arg(KeyFile, User));
    }
    if (Methods & SSH_AUTH_METHOD_PUBLICKEY) {
        const QString Method = UserKeyLogin();
        if (!Method.isEmpty())
            return Method;
    }
    if (Methods & SSH_AUTH_METHOD_PASSWORD) {
        Result = Repeat([&] { return ssh_userauth_password(FSession, nullptr, Secret.constData()); },
                        SSH_AUTH_AGAIN);
        if (Result == SSH_AUTH_SUCCESS)
            return QStringLiteral("password");
        if (Result == SSH_AUTH_ERROR)
            Fail(QStringLiteral("SSH login failed"));
        if (!(Methods & SSH_AUTH_METHOD_INTERACTIVE))
            throw ESftpError(QStringLiteral("Login refused: wrong user name or password for %1").arg(User));
    }
    if (Methods & SSH_AUTH_METHOD_INTERACTIVE) {
        // A server that asks round after round would get the password each
        // time, for ever: a login takes a few rounds at most.
        constexpr int MostRounds = 4;
        for (int Round = 0;; ++Round) {
            Result = Repeat([this] { return ssh_userauth_kbdint(FSession, nullptr, nullptr); }, SSH_AUTH_AGAIN);
            if (Result != SSH_AUTH_INFO)
                break;
            if (Round == MostRounds)
                throw ESftpError(QStringLiteral("Login refused: the server asked more than %1 keyboard-interactive rounds")
                                     .arg(MostRounds));
            // Every prompt of the round gets the password; a round with
            // none (some servers send one) just goes on.
            for (int Prompt = 0; Prompt < ssh_userauth_kbdint_getnprompts(FSession); ++Prompt)
                ssh_userauth_kbdint_setanswer(FSession, unsigned(Prompt), Secret.constData());
        }
        if (Result == SSH_AUTH_SUCCESS)
            return QStringLiteral("keyboard-interactive");
        if (Result == SSH_AUTH_ERROR)
            Fail(QStringLiteral("SSH login failed"));
        throw ESftpError(QStringLiteral("Login refused: wrong user name or password for %1").arg(User));
    }
    throw ESftpError(QStringLiteral("Login refused: the server offers no login this job can give"));
}

QString TSshSession::UserKeyLogin()
{
    // libssh asks the agent that SSH_AUTH_SOCK names; without one, none.
    int Result = Repeat([this] { return ssh_userauth_agent(FSession, nullptr); }, SSH_AUTH_AGAIN);
    if (Result == SSH_AUTH_SUCCESS)
        return QStringLiteral("ssh-agent");
    if (Result == SSH_AUTH_ERROR)
        Fail(QStringLiteral("SSH login failed"));
    for (const char* Name : DefaultKeyFiles) {
        const QByteArray File = QFile::encodeName(QDir::homePath() + QStringLiteral("/.ssh/") + QLatin1String(Name));
        // One that others may read is no longer the user's alone, and
        // OpenSSH passes it over too; one that is encrypted needs a
        // passphrase the job does not hold.
        struct stat Info {};
        ssh_key Key = nullptr;
        if (::stat(File.constData(), &Info) != 0 || (Info.st_mode & (S_IRWXG | S_IRWXO)) != 0
            || ssh_pki_import_privkey_file(File.constData(), nullptr, NoPassphrase, nullptr, &Key) != SSH_OK)
            continue;
        Result = Repeat([&] { return ssh_userauth_publickey(FSession, nullptr, Key); }, SSH_AUTH_AGAIN);
        ssh_key_free(Key);
        if (Result == SSH_AUTH_SUCCESS)
            return QStringLiteral("publickey ") + QFile::decodeName(File);
        if (Result == SSH_AUTH_ERROR)
            Fail(QStringLiteral("SSH login failed"));
    }
    return {};
}

void TSshSession::OpenSubsystem(const char* Name)
{
    FChannel = ssh_channel_new(FSession);
    if (!FChannel)
        Fail(QStringLiteral("Cannot open an SSH channel"));
    if (Repeat([this] { return ssh_channel_open_session(FChannel); }, SSH_AGAIN) != SSH_OK)
        Fail(QStringLiteral("Cannot open an SSH channel"));
    if (Repeat([&] { return ssh_channel_request_subsystem(FChannel, Name); }, SSH_AGAIN) != SSH_OK)
        Fail(QStringLiteral("The server refused the %1 subsystem").arg(QLatin1String(Name)));
}

qint64 TSshSession::Receive(char* Buffer, qint64 Size)
{
    // libssh takes at most a few KiB from the socket per call: while the
    // socket still holds bytes, asking again is far cheaper than a pass
    // through the event loop. The bound keeps a peer that floods us with
    // packets of no data from holding the loop.
    for (int Round = 0; Round < 1024; ++Round) {
        const int Got = ssh_channel_read_nonblocking(FChannel, Buffer, uint32_t(qMin<qint64>(Size, 1 << 30)), 0);
        if (Got > 0) {
            FMoved = true;
            return Got;
        }
        if (Got == SSH_ERROR || ssh_get_status(FSession) & (SSH_CLOSED | SSH_CLOSED_ERROR))
            Fail(QStringLiteral("SSH connection lost"));
        if (Got < 0 || ssh_channel_is_eof(FChannel) || ssh_channel_is_closed(FChannel))
            throw ESockError(QStringLiteral("SSH connection lost: the server closed the channel"));
        pollfd Poll{FFd, POLLIN, 0};
        if (::poll(&Poll, 1, 0) <= 0)
            break;
    }
    return 0;
}

qint64 TSshSession::Send(const char* Bytes, qint64 Size)
{
    // Never more than the peer's window: libssh would wait for more.
    const qint64 Room = qMin<qint64>(Size, ssh_channel_window_size(FChannel));
    if (Room == 0)
        return 0;
    const int Sent = ssh_channel_write(FChannel, Bytes, uint32_t(Room));
    if (Sent < 0)
        Fail(QStringLiteral("SSH connection lost"));
    if (Sent > 0)
        FMoved = true;
    return Sent;
}

bool TSshSession::WindowOpen() const
{
    return ssh_channel_window_size(FChannel) > 0;
}

bool TSshSession::SendPending() const
{
    return ssh_get_poll_flags(FSession) & SSH_WRITE_PENDING;
}

void TSshSession::Wait()
{
    FNews = false;
    if (std::exchange(FMoved, false))
        FQuiet.start();
    if (SendPending())
        FSelect->WantWrite();
    const TWaitResult Result = pumpUntil([this] { return FNews || FCanceled; }, TWaitStart::CheckFirst,
                                         FTimeoutMs > 0 ? int(qMax<qint64>(FTimeoutMs - FQuiet.elapsed(), 0)) : -1);
    if (FCanceled || Result == TWaitResult::Terminated) {
        FCanceled = true;
        throw EAbortError();
    }
    if (Result == TWaitResult::TimedOut)
        throw ESockError(QStringLiteral("SSH Timed Out"));
    // Whatever waits to go out goes now that the socket takes it.
    if (SendPending())
        ssh_blocking_flush(FSession, 0);
}

void TSshSession::Cancel()
{
    FCanceled = true;
}
