#pragma once
// The checks a completed attempt passes before its file counts as done and
// its source may go, as far as the job's Verify asks: the size that arrived,
// the size the server holds, the server's digest against the one taken of
// the bytes as they passed.

#include <LocalFile.h>
#include <SockErrors.h>

#include <QString>

#include <optional>

struct TAgentContext;

// The copy at the receiving end is not the file: the retry moves it whole,
// since bytes that failed a check are never resumed from.
class ECheckFailed : public Exception
{
public:
    using Exception::Exception;
};

// One completed attempt, named where its bytes landed.
struct TLandedFile
{
    QString Remote;                 // the server's copy
    QString Local;                  // the local copy (a download's part, an upload's source)
    bool Ascii = false;             // line ends may have changed on the way: sizes and digests say nothing
    std::optional<qint64> Listed{}; // the size the listing gave (downloads)
    TLocalStamp Source{};           // the upload's source when the attempt started
};

class TTransferChecks
{
public:
    TTransferChecks(TAgentContext& Context, bool Download);

    // Throws when a check fails (ECheckFailed where the copy is wrong).
    // Returns what the file was verified by: the digest's name, "size", or
    // nothing.
    QString Check(const TLandedFile& File);
    // The last upload checked could not be confirmed: the server showed no
    // size for it. Its source must stay.
    bool Undecided() const { return undecided_; }

private:
    bool CheckDigest(const TLandedFile& File);
    bool CheckArrived(const TLandedFile& File);
    bool CheckServerHolds(const TLandedFile& File);

    TAgentContext& c_;
    const bool download_;
    const QString kind_;
    bool undecided_ = false;
};
