#pragma once
// A digest taken of a file's bytes as a transfer moves them: OpenSSL's EVP
// for MD5, SHA-1 and SHA-256, zlib for CRC32. One pass, fed in order.

#include "FtpFeatures.h"

#include <QString>

#include <cstdint>
#include <memory>

class TDataDigest
{
public:
    explicit TDataDigest(TDigestAlgorithm Algorithm);
    ~TDataDigest();
    TDataDigest(const TDataDigest&) = delete;
    TDataDigest& operator=(const TDataDigest&) = delete;

    void Add(const char* Bytes, qint64 Size);
    // Adds the first Length bytes of a local file (what a resumed transfer
    // does not move again). Raises EFileError when it cannot be read whole.
    void AddFilePrefix(const QString& FileName, qint64 Length);
    // The digest of everything added, in lower-case hex. Ends the digest.
    QString Hex();

private:
    struct TEvp;
    TDigestAlgorithm FAlgorithm;
    std::unique_ptr<TEvp> FEvp; // not for CRC32
    std::uint32_t FCrc = 0;
};
