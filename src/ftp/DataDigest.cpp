/*
 * Keeps one running digest, either in an OpenSSL context or, while FEvp is empty, in zlib's CRC
 * value. A resumed transfer adds the part already on disk first and then the bytes it moves, since
 * order decides the result; Hex comes last.
 */
#include "DataDigest.h"

#include "LocalFile.h"
#include "SockErrors.h"

#include <QFile>

#include <openssl/evp.h>
#include <zlib.h>

#include <cerrno>

struct TDataDigest::TEvp
{
    EVP_MD_CTX* Context = EVP_MD_CTX_new();
    // Also runs when the allocation gave null and the constructor throws; OpenSSL ignores a null
    // here.
    ~TEvp() { EVP_MD_CTX_free(Context); }
};

namespace {

const EVP_MD* EvpOf(TDigestAlgorithm Algorithm)
{
    switch (Algorithm) {
    case TDigestAlgorithm::Md5:
        return EVP_md5();
    case TDigestAlgorithm::Sha1:
        return EVP_sha1();
    case TDigestAlgorithm::Sha256:
        return EVP_sha256();
    // Null selects CRC32 in the constructor, for None as well, so callers must rule None out
    // first.
    default:
        return nullptr;
    }
}

} // namespace

TDataDigest::TDataDigest(TDigestAlgorithm Algorithm) : FAlgorithm(Algorithm)
{
    if (const EVP_MD* Md = EvpOf(Algorithm)) {
        FEvp = std::make_unique<TEvp>();
        if (!FEvp->Context || EVP_DigestInit_ex(FEvp->Context, Md, nullptr) != 1)
            throw Exception(QStringLiteral("Cannot start a %1 digest").arg(DigestName(Algorithm)));
    } else {
        FCrc = std::uint32_t(crc32(0, nullptr, 0));
    }
}

TDataDigest::~TDataDigest() = default;

void TDataDigest::Add(const char* Bytes, qint64 Size)
{
    if (FEvp) {
        EVP_DigestUpdate(FEvp->Context, Bytes, size_t(Size));
        return;
    }
    // zlib takes at most 4 GiB a call.
    while (Size > 0) {
        const uInt Part = uInt(qMin<qint64>(Size, 1 << 30));
        // The running value goes back in, so the pieces give the same CRC as one call: 3 GiB takes
        // three.
        FCrc = std::uint32_t(crc32(FCrc, reinterpret_cast<const Bytef*>(Bytes), Part));
        Bytes += Part;
        Size -= Part;
    }
}

void TDataDigest::AddFilePrefix(const QString& FileName, qint64 Length)
{
    QFile File;
    OpenLocalFile(File, FileName, QIODevice::ReadOnly);
    QByteArray Chunk(1 << 20, Qt::Uninitialized);
    while (Length > 0) {
        const qint64 Got = File.read(Chunk.data(), qMin<qint64>(Chunk.size(), Length));
        // A read of 0 means the file is shorter than Length; no system error explains that, so EIO
        // stands in.
        if (Got <= 0)
            throw EFileError(Got < 0 && errno != 0 ? errno : EIO, FileName);
        Add(Chunk.constData(), Got);
        Length -= Got;
    }
}

QString TDataDigest::Hex()
{
    // Padded to eight digits: 0x1a2b becomes 00001a2b.
    if (!FEvp)
        return QStringLiteral("%1").arg(FCrc, 8, 16, QChar(u'0'));
    unsigned char Digest[EVP_MAX_MD_SIZE];
    unsigned int Length = 0;
    EVP_DigestFinal_ex(FEvp->Context, Digest, &Length);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(Digest), Length).toHex());
}
