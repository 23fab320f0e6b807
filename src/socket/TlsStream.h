// TLS client streams over the socket component's own non-blocking
// descriptors (OpenSSL 3). A TTlsContext holds what one session trusts and
// the session tickets that its connections share: the control connection
// verifies the server, and every data connection offers the control
// connection's session for reuse and must show the same certificate.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <deque>
#include <functional>
#include <memory>

struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;

// What the server must prove.
struct TTlsTrust {
    QString HostName;          // the name or address the certificate must be for (also SNI); IPv6 with or without brackets
    QString CAFile;            // PEM file of trusted certificates; empty: the system's
    QStringList Fingerprints;  // SHA-256 of the certificate; a match replaces the CA and name checks
};

// SHA-256 fingerprints as written by hand ("AB:CD:..", any case, comma
// separated) in the form FingerprintOf gives: upper-case hex without colons.
// Blank text gives none. Raises ESockError when an entry is not 64 hex
// digits: a pin that can never match must not pass for no pin at all.
QStringList ParseFingerprints(const QString& Text);

class TTlsContext {
public:
    // Raises ESockError when the CA file cannot be read.
    explicit TTlsContext(TTlsTrust Trust);
    ~TTlsContext();
    TTlsContext(const TTlsContext&) = delete;
    TTlsContext& operator=(const TTlsContext&) = delete;

    const TTlsTrust& Trust() const { return FTrust; }
    ssl_ctx_st* Handle() const { return FContext; }

    // The SHA-256 of the certificate that the first connection accepted; a
    // data connection must show the same one.
    QByteArray ServerFingerprint;
    // The key exchange group (an OpenSSL NID) of the first connection's
    // handshake, which the later ones offer alone; 0 until it is done.
    int KeyShareGroup = 0;

    // Session tickets of this server, newest last, with the connection that
    // brought each; each is offered once, the newest again when none is fresh.
    void StoreSession(const ssl_st* From, ssl_session_st* Session);
    ssl_session_st* SessionToOffer();
    bool HasFreshSession() const { return !FFresh.empty(); }
    // The tickets that a connection brought, when it was cut before its
    // orderly end: the server may have voided them with it (vsftpd does).
    void ForgetSessionsOf(const ssl_st* From);

private:
    struct TTicket
    {
        const ssl_st* From;
        ssl_session_st* Session;
    };
    TTlsTrust FTrust;
    ssl_ctx_st* FContext = nullptr;
    std::deque<TTicket> FFresh;
    ssl_session_st* FLastOffered = nullptr;
};

// One TLS connection on a descriptor that the caller owns and watches.
class TTlsStream {
public:
    // What a call needs before it can go on.
    enum class TState { Ok, WantRead, WantWrite, Closed, Failed };

    // Raises ESockError when OpenSSL cannot set the connection up.
    TTlsStream(std::shared_ptr<TTlsContext> Context, int Fd);
    ~TTlsStream();
    TTlsStream(const TTlsStream&) = delete;
    TTlsStream& operator=(const TTlsStream&) = delete;

    // One step of the client handshake: Ok when it is complete.
    TState Handshake();
    bool Handshaking() const { return !FEstablished; }
    // After the handshake: empty when the server is trusted, else why not.
    // The first connection of a context checks the chain and the name (or a
    // pinned fingerprint); later ones must show the first one's certificate.
    QString Verify();
    // "TLSv1.3 TLS_AES_256_GCM_SHA384, CN=localhost, SHA-256 AB:.., trusted by CAFile"
    QString Description() const;
    bool SessionReused() const;

    // Bytes moved; State says why a call moved less than asked. Closed: the
    // peer's close_notify arrived (an orderly end of the stream).
    qint64 Read(char* Data, qint64 Size, TState& State);
    qint64 Write(const char* Data, qint64 Size, TState& State);
    // Decrypted or received bytes that OpenSSL holds: the descriptor will not
    // report them as readable.
    bool HasPending() const;
    bool CloseNotifyReceived() const { return FCloseNotify; }
    // Sends close_notify (once; without waiting for the peer's). WantWrite:
    // call again when the socket can take more.
    TState SendCloseNotify();
    // What failed last, in OpenSSL's words.
    const QString& Error() const { return FError; }

private:
    void OfferGroupOf(int Group);
    TState Classify(int Result);
    // Step (one SSL_read or SSL_write of at most Count bytes from Done on)
    // again and again until Size bytes are done or a step moves nothing.
    qint64 Repeat(qint64 Size, TState& State, const std::function<int(qint64 Done, int Count)>& Step);

    std::shared_ptr<TTlsContext> FContext;
    ssl_st* FSsl = nullptr;
    bool FEstablished = false;
    bool FCloseNotify = false;
    bool FCloseNotifySent = false;
    QString FError;
    QString FTrustedBy;
};
