#include "TlsStream.h"

#include "ByteText.h"
#include "SockErrors.h"

#include <QHostAddress>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstring>

namespace {

// Tickets kept for data connections; a server issues a few per connection.
constexpr std::size_t KeptSessions = 8;

QString LastOpenSslError()
{
    const unsigned long Code = ERR_peek_last_error();
    ERR_clear_error();
    if (Code == 0)
        return {};
    const char* Reason = ERR_reason_error_string(Code);
    return Reason ? QString::fromLatin1(Reason) : QStringLiteral("error %1").arg(Code, 0, 16);
}

// The suites TLS 1.2 may take, as Mozilla's intermediate profile has them:
// a key exchange that keeps past sessions secret (ECDHE, DHE) and an AEAD
// cipher. TLS 1.3 has nothing weaker to offer.
constexpr const char* FloorSuites = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                                    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

// Whether a failed handshake's error says the server would take none of
// what the client offered.
bool NothingInCommon(unsigned long Code)
{
    const int Reason = ERR_GET_REASON(Code);
    return Reason == SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE || Reason == SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY
        || Reason == SSL_R_NO_SHARED_CIPHER || Reason == SSL_R_WRONG_CIPHER_RETURNED;
}

QByteArray Sha256Of(X509* Certificate)
{
    unsigned char Digest[EVP_MAX_MD_SIZE];
    unsigned int Length = 0;
    if (X509_digest(Certificate, EVP_sha256(), Digest, &Length) != 1)
        return {};
    return QByteArray(reinterpret_cast<const char*>(Digest), int(Length)).toHex().toUpper();
}

// "AB:CD:..", as `openssl x509 -fingerprint` shows it.
QString WithColons(const QByteArray& Hex)
{
    QString Text;
    for (qsizetype I = 0; I < Hex.size(); I += 2) {
        if (I > 0)
            Text += u':';
        Text += QString::fromLatin1(Hex.mid(I, 2));
    }
    return Text;
}

QString SubjectOf(X509* Certificate)
{
    BIO* Out = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(Out, X509_get_subject_name(Certificate), 0, XN_FLAG_RFC2253);
    char* Data = nullptr;
    const long Length = BIO_get_mem_data(Out, &Data);
    const QString Text = QString::fromUtf8(Data, Length);
    BIO_free(Out);
    return Text;
}

// The names and addresses a certificate is for: its alternative names, else
// its common name.
QStringList NamesOf(X509* Certificate)
{
    QStringList Names;
    auto* AltNames = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(Certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int I = 0; I < sk_GENERAL_NAME_num(AltNames); ++I) {
        const GENERAL_NAME* Name = sk_GENERAL_NAME_value(AltNames, I);
        if (Name->type == GEN_DNS) {
            Names << QString::fromLatin1(reinterpret_cast<const char*>(ASN1_STRING_get0_data(Name->d.dNSName)),
                                         ASN1_STRING_length(Name->d.dNSName));
        } else if (Name->type == GEN_IPADD) {
            const int Length = ASN1_STRING_length(Name->d.iPAddress);
            const unsigned char* Bytes = ASN1_STRING_get0_data(Name->d.iPAddress);
            if (Length == 4)
                Names << QHostAddress(quint32(Bytes[0]) << 24 | Bytes[1] << 16 | Bytes[2] << 8 | Bytes[3]).toString();
            else if (Length == 16)
                Names << QHostAddress(Bytes).toString();
        }
    }
    GENERAL_NAMES_free(AltNames);
    if (!Names.isEmpty())
        return Names;
    X509_NAME* Subject = X509_get_subject_name(Certificate);
    const int Index = X509_NAME_get_index_by_NID(Subject, NID_commonName, -1);
    if (Index >= 0) {
        unsigned char* Text = nullptr;
        const int Length = ASN1_STRING_to_UTF8(&Text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(Subject, Index)));
        if (Length >= 0)
            Names << QString::fromUtf8(reinterpret_cast<const char*>(Text), Length);
        OPENSSL_free(Text);
    }
    return Names;
}

bool IsAddress(const QString& Host)
{
    return !QHostAddress(Host).isNull();
}

// The name a certificate states and SNI carries: an IPv6 address without the
// brackets that a host setting may put around it.
QString CertificateName(const QString& Host)
{
    const bool Bracketed = Host.size() > 2 && Host.startsWith(u'[') && Host.endsWith(u']');
    return Bracketed && IsAddress(Host.mid(1, Host.size() - 2)) ? Host.mid(1, Host.size() - 2) : Host;
}

bool HasAltNames(X509* Certificate)
{
    return X509_get_ext_by_NID(Certificate, NID_subject_alt_name, -1) >= 0;
}

int OnNewSession(SSL* Ssl, SSL_SESSION* Session)
{
    auto* Context = static_cast<TTlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(Ssl)));
    Context->StoreSession(Ssl, Session);
    return 1; // the reference is ours now
}

} // namespace

QStringList ParseFingerprints(const QString& Text)
{
    QStringList Result;
    if (Text.trimmed().isEmpty())
        return Result;
    for (const QString& Entry : Text.split(u',')) {
        const QString Hex = QString(Entry).remove(u':').trimmed().toUpper();
        const bool IsSha256 = Hex.size() == 64
            && std::all_of(Hex.begin(), Hex.end(), [](QChar C) { return C.isDigit() || (C >= u'A' && C <= u'F'); });
        if (!IsSha256)
            throw ESockError(QStringLiteral("\"%1\" is not a SHA-256 fingerprint (64 hex digits)").arg(Entry.trimmed()));
        Result << Hex;
    }
    return Result;
}

TTlsContext::TTlsContext(TTlsTrust Trust) : FTrust(std::move(Trust))
{
    FTrust.HostName = CertificateName(FTrust.HostName);
    // OpenSSL writes to its sockets without MSG_NOSIGNAL: a peer that has gone
    // must give an error, not end the process.
    static const bool SigPipeIgnored = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    Q_UNUSED(SigPipeIgnored);
    ERR_clear_error();
    FContext = SSL_CTX_new(TLS_client_method());
    if (!FContext)
        throw ESockError(QStringLiteral("TLS setup failed: ") + LastOpenSslError());
    SSL_CTX_set_app_data(FContext, this);
    SSL_CTX_set_min_proto_version(FContext, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(FContext, FloorSuites);
    SSL_CTX_set_options(FContext, SSL_OP_NO_RENEGOTIATION);
    // A send that would block is resent from where it stopped, possibly from
    // another buffer holding the same bytes.
    SSL_CTX_set_mode(FContext, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_read_ahead(FContext, 1);
    // The handshake always completes; Verify decides before anything is sent.
    SSL_CTX_set_verify(FContext, SSL_VERIFY_NONE, nullptr);
    const bool Loaded = FTrust.CAFile.isEmpty()
        ? SSL_CTX_set_default_verify_paths(FContext) == 1
        : SSL_CTX_load_verify_locations(FContext, TextToBytes(FTrust.CAFile).constData(), nullptr) == 1;
    if (!Loaded) {
        const QString Reason = LastOpenSslError();
        SSL_CTX_free(FContext);
        throw ESockError(QStringLiteral("Cannot read the CA file %1: %2").arg(FTrust.CAFile, Reason));
    }
    SSL_CTX_set_session_cache_mode(FContext, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(FContext, OnNewSession);
}

TTlsContext::~TTlsContext()
{
    for (const TTicket& Ticket : FFresh)
        SSL_SESSION_free(Ticket.Session);
    if (FLastOffered)
        SSL_SESSION_free(FLastOffered);
    SSL_CTX_free(FContext);
}

void TTlsContext::StoreSession(const ssl_st* From, ssl_session_st* Session)
{
    FFresh.push_back({From, Session});
    if (FFresh.size() > KeptSessions) {
        SSL_SESSION_free(FFresh.front().Session);
        FFresh.pop_front();
    }
}

void TTlsContext::ForgetSessionsOf(const ssl_st* From)
{
    std::erase_if(FFresh, [From](const TTicket& Ticket) {
        if (Ticket.From != From)
            return false;
        SSL_SESSION_free(Ticket.Session);
        return true;
    });
}

ssl_session_st* TTlsContext::SessionToOffer()
{
    // A TLS 1.3 ticket may be good for one use only (vsftpd's are): each
    // connection brings a new one, and the newest goes first.
    if (!FFresh.empty()) {
        if (FLastOffered)
            SSL_SESSION_free(FLastOffered);
        FLastOffered = FFresh.back().Session;
        FFresh.pop_back();
    }
    return FLastOffered;
}

TTlsStream::TTlsStream(std::shared_ptr<TTlsContext> Context, int Fd) : FContext(std::move(Context))
{
    ERR_clear_error();
    FSsl = SSL_new(FContext->Handle());
    if (!FSsl || SSL_set_fd(FSsl, Fd) != 1) {
        const QString Reason = LastOpenSslError();
        SSL_free(FSsl);
        throw ESockError(QStringLiteral("TLS handshake failed: ") + Reason);
    }
    SSL_set_connect_state(FSsl);
    const QString& Host = FContext->Trust().HostName;
    // Every connection names the same server, so that its tickets fit.
    if (!Host.isEmpty() && !IsAddress(Host))
        SSL_set_tlsext_host_name(FSsl, Host.toUtf8().constData());
    if (FContext->ServerFingerprint.isEmpty())
        SSL_set_app_data(FSsl, this);
    else if (SSL_SESSION* Session = FContext->SessionToOffer())
        SSL_set_session(FSsl, Session);
    OfferGroupOf(FContext->KeyShareGroup);
}

void TTlsStream::OfferGroupOf(int Group)
{
    // TLS 1.3 sends a key share for the first group it offers only. A server
    // that takes another one (vsftpd takes P-256 alone) answers with a
    // HelloRetryRequest: a round trip more on every data connection. They
    // offer the group the server chose for the first connection, and only
    // that one, so that nothing beyond the system's choice is offered.
    if (Group > 0 && !(Group & TLSEXT_nid_unknown))
        SSL_set1_groups(FSsl, &Group, 1);
}

TTlsStream::~TTlsStream()
{
    // OpenSSL drops the session of a connection that did not end in an
    // orderly way, and with it the ticket that the next data connection
    // needs. A peer's close_notify is such an end, even before ours is sent.
    // A connection cut before it may have voided its tickets at the server
    // too: the next data connection offers an older one.
    if (FCloseNotify)
        SSL_set_shutdown(FSsl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    else
        FContext->ForgetSessionsOf(FSsl);
    SSL_free(FSsl);
}

TTlsStream::TState TTlsStream::Classify(int Result)
{
    const int Error = SSL_get_error(FSsl, Result);
    switch (Error) {
    case SSL_ERROR_WANT_READ:
        return TState::WantRead;
    case SSL_ERROR_WANT_WRITE:
        return TState::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
        FCloseNotify = true;
        return TState::Closed;
    case SSL_ERROR_SYSCALL: {
        const int Errno = errno;
        FError = LastOpenSslError();
        if (FError.isEmpty())
            FError = Errno != 0 ? QString::fromLocal8Bit(std::strerror(Errno))
                                : QStringLiteral("the connection closed");
        return TState::Failed;
    }
    default: {
        const bool Floor = !FEstablished && NothingInCommon(ERR_peek_last_error());
        FError = LastOpenSslError();
        if (FError.isEmpty())
            FError = QStringLiteral("error %1").arg(Error);
        if (Floor)
            FError += QStringLiteral(" (the server offers no cipher suite of the floor: TLS 1.3, or TLS 1.2 "
                                     "with ECDHE or DHE and AES-GCM or ChaCha20-Poly1305)");
        return TState::Failed;
    }
    }
}

TTlsStream::TState TTlsStream::Handshake()
{
    ERR_clear_error();
    errno = 0;
    const int Result = SSL_connect(FSsl);
    if (Result == 1) {
        FEstablished = true;
        if (FContext->KeyShareGroup == 0)
            FContext->KeyShareGroup = SSL_get_negotiated_group(FSsl);
        return TState::Ok;
    }
    return Classify(Result);
}

QString TTlsStream::Verify()
{
    X509* Certificate = SSL_get0_peer_certificate(FSsl);
    if (!Certificate)
        return QStringLiteral("Certificate not trusted: the server showed none");
    const QByteArray Fingerprint = Sha256Of(Certificate);
    const QString Shown = QStringLiteral(" (SHA-256 %1)").arg(WithColons(Fingerprint));
    const TTlsTrust& Trust = FContext->Trust();

    if (!FContext->ServerFingerprint.isEmpty()) {
        // A data connection: the server of the control connection, nobody else.
        if (Fingerprint != FContext->ServerFingerprint)
            return QStringLiteral("Certificate not trusted: not the one of the control connection") + Shown;
        FTrustedBy = QStringLiteral("the control connection");
        return {};
    }
    if (!Trust.Fingerprints.isEmpty()) {
        if (!Trust.Fingerprints.contains(QString::fromLatin1(Fingerprint)))
            return QStringLiteral("Certificate not trusted: the fingerprint is not the one expected") + Shown;
        FTrustedBy = QStringLiteral("fingerprint");
    } else {
        const long Result = SSL_get_verify_result(FSsl);
        if (Result != X509_V_OK)
            return QStringLiteral("Certificate not trusted: ")
                + QString::fromLatin1(X509_verify_cert_error_string(Result)) + Shown;
        const QByteArray Host = Trust.HostName.toUtf8();
        // The common name counts only on a certificate without alternative
        // names (as NamesOf shows them), and "f*.example" is no wildcard.
        const unsigned int Flags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS
            | (HasAltNames(Certificate) ? X509_CHECK_FLAG_NEVER_CHECK_SUBJECT : 0);
        const bool NameFits = IsAddress(Trust.HostName)
            ? X509_check_ip_asc(Certificate, Host.constData(), 0) == 1
            : X509_check_host(Certificate, Host.constData(), std::size_t(Host.size()), Flags, nullptr) == 1;
        if (!NameFits)
            return QStringLiteral("Certificate is for %1, not %2").arg(NamesOf(Certificate).join(QStringLiteral(", ")), Trust.HostName);
        FTrustedBy = Trust.CAFile.isEmpty() ? QStringLiteral("system CAs") : QStringLiteral("CAFile");
    }
    FContext->ServerFingerprint = Fingerprint;
    return {};
}

QString TTlsStream::Description() const
{
    X509* Certificate = SSL_get0_peer_certificate(FSsl);
    return QStringLiteral("TLS %1 %2, certificate %3, SHA-256 %4, trusted by %5")
        .arg(QString::fromLatin1(SSL_get_version(FSsl)),
             QString::fromLatin1(SSL_CIPHER_get_name(SSL_get_current_cipher(FSsl))),
             Certificate ? SubjectOf(Certificate) : QString(),
             Certificate ? WithColons(Sha256Of(Certificate)) : QString(), FTrustedBy)
        + (SessionReused() ? QStringLiteral(", session reused") : QString());
}

bool TTlsStream::SessionReused() const
{
    return SSL_session_reused(FSsl) == 1;
}

qint64 TTlsStream::Repeat(qint64 Size, TState& State, const std::function<int(qint64 Done, int Count)>& Step)
{
    qint64 Total = 0;
    State = TState::Ok;
    while (Total < Size) {
        ERR_clear_error();
        errno = 0;
        const int Moved = Step(Total, int(qMin<qint64>(Size - Total, INT_MAX)));
        if (Moved <= 0) {
            State = Classify(Moved);
            break;
        }
        Total += Moved;
    }
    return Total;
}

qint64 TTlsStream::Read(char* Data, qint64 Size, TState& State)
{
    // One call returns at most one record: go on until the chunk is full or
    // the socket has nothing more.
    return Repeat(Size, State, [&](qint64 Done, int Count) { return SSL_read(FSsl, Data + Done, Count); });
}

qint64 TTlsStream::Write(const char* Data, qint64 Size, TState& State)
{
    return Repeat(Size, State, [&](qint64 Done, int Count) { return SSL_write(FSsl, Data + Done, Count); });
}

bool TTlsStream::HasPending() const
{
    return SSL_has_pending(FSsl) == 1;
}

TTlsStream::TState TTlsStream::SendCloseNotify()
{
    if (FCloseNotifySent || !FEstablished)
        return TState::Ok;
    ERR_clear_error();
    errno = 0;
    const int Result = SSL_shutdown(FSsl);
    if (Result >= 0) {
        FCloseNotifySent = true;
        return TState::Ok;
    }
    return Classify(Result);
}
