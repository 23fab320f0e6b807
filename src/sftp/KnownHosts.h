// Host keys as OpenSSH keeps them: the known_hosts format (plain, wildcard
// and hashed host names, [host]:port for other ports than 22, @revoked
// lines) and key fingerprints as `ssh-keygen -lf` prints them. Pure code on
// the files' text.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

enum class THostKeyMatch {
    Unknown, // no line names this host with a key of this type
    Known,   // a line names this host with this very key
    Changed, // lines name this host with another key of this type
    Revoked  // an @revoked line names this very key: nothing may trust it
};

struct THostKeyLookup {
    THostKeyMatch Match = THostKeyMatch::Unknown;
    int Line = 0; // of the line that decided it, counted from 1; 0 for Unknown
};

// How known_hosts names Host on Port: "host", or "[host]:port" for other
// ports than 22. Names are compared in lower case.
QByteArray KnownHostName(const QString& Host, int Port);

// Looks the server's key (its type, such as "ssh-ed25519", and its public key
// blob) up in the text of one known_hosts file.
THostKeyLookup LookupKnownHost(const QByteArray& FileText, const QString& Host, int Port,
                               const QByteArray& KeyType, const QByteArray& KeyBlob);

// The key types the file holds for Host on Port, in file order: the server
// is asked for one of these first.
QStringList KnownKeyTypes(const QByteArray& FileText, const QString& Host, int Port);

// "SHA256:" and the unpadded base64 of the blob's SHA-256, as ssh-keygen -lf prints it.
QString KeyFingerprint(const QByteArray& KeyBlob);

// Whether Fingerprint is one of a comma-separated list of them (blanks
// around each are dropped; the "SHA256:" prefix is matched without regard to case).
bool FingerprintListed(const QString& List, const QString& Fingerprint);
