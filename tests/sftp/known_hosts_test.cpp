// Host keys looked up in known_hosts files as OpenSSH writes them (keys and
// hashed names made by ssh-keygen itself), and fingerprints as ssh-keygen
// prints them.
#include "KnownHosts.h"
#include "RealFtpServer.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kolbrex::test;

namespace {

const QString sshKeygen = QStringLiteral("/usr/bin/ssh-keygen");

QByteArray Read(const QString& Name)
{
    QFile File(Name);
    return File.open(QIODevice::ReadOnly) ? File.readAll() : QByteArray();
}

class KnownHostsTest : public ::testing::Test {
protected:
    struct TKey {
        QByteArray Type;
        QByteArray Base64;
        QByteArray Blob() const { return QByteArray::fromBase64(Base64); }
        QByteArray Line() const { return Type + ' ' + Base64; }
    };

    void SetUp() override
    {
        if (!QFile::exists(sshKeygen))
            GTEST_SKIP() << "ssh-keygen not installed";
        A = MakeKey("a", "ed25519");
        B = MakeKey("b", "ed25519");
        E = MakeKey("e", "ecdsa");
        R = MakeKey("r", "ed25519");
    }

    TKey MakeKey(const QString& Name, const QString& Type)
    {
        QString Error;
        EXPECT_TRUE(runProgram(sshKeygen, {"-q", "-t", Type, "-N", "", "-f", Dir.filePath(Name)}, {}, Error))
            << Error.toStdString();
        const QList<QByteArray> Fields = Read(Dir.filePath(Name + ".pub")).split(' ');
        return {Fields.value(0), Fields.value(1)};
    }

    // Text as ssh-keygen -H leaves it: every name hashed.
    QByteArray Hashed(const QByteArray& Text)
    {
        const QString File = Dir.filePath("to_hash");
        QFile Out(File);
        EXPECT_TRUE(Out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        Out.write(Text);
        Out.close();
        QString Error;
        EXPECT_TRUE(runProgram(sshKeygen, {"-q", "-H", "-f", File}, {}, Error)) << Error.toStdString();
        return Read(File);
    }

    QTemporaryDir Dir;
    TKey A, B, E, R;
};

} // namespace

TEST_F(KnownHostsTest, LooksUpPlainWildcardHashedAndRevokedLines)
{
    const QByteArray Text = "# a comment line, and an empty one\n\n"
        "example.com,192.0.2.7 " + A.Line() + "\n"
        "[example.com]:2222 " + B.Line() + "\n"
        "*.wild.test,!bad.wild.test " + A.Line() + "\n"
        "other.test " + E.Line() + " a comment\n"
        "@revoked * " + R.Line() + "\n"
        "@cert-authority *.ca.test " + A.Line() + "\n"
        + Hashed("hashed.test " + A.Line() + "\n[hashed.test]:2200 " + B.Line() + "\n");
    ASSERT_TRUE(Text.contains("|1|"));

    const struct {
        const char* Host;
        int Port;
        const TKey& Key;
        THostKeyMatch Match;
    } Cases[] = {
        {"example.com", 22, A, THostKeyMatch::Known},
        {"EXAMPLE.com", 22, A, THostKeyMatch::Known},
        {"192.0.2.7", 22, A, THostKeyMatch::Known},
        {"example.com", 22, B, THostKeyMatch::Changed},
        {"example.com", 2222, B, THostKeyMatch::Known},
        {"example.com", 2222, A, THostKeyMatch::Changed},
        {"example.com", 2223, A, THostKeyMatch::Unknown},
        {"a.wild.test", 22, A, THostKeyMatch::Known},
        {"bad.wild.test", 22, A, THostKeyMatch::Unknown},
        {"other.test", 22, E, THostKeyMatch::Known},
        {"other.test", 22, A, THostKeyMatch::Unknown}, // a key of another type is no change
        {"example.com", 22, R, THostKeyMatch::Revoked}, // for every host
        {"x.ca.test", 22, A, THostKeyMatch::Unknown},   // a signer, not a host key
        {"hashed.test", 22, A, THostKeyMatch::Known},
        {"hashed.test", 22, B, THostKeyMatch::Changed},
        {"hashed.test", 2200, B, THostKeyMatch::Known},
        {"unhashed.test", 22, A, THostKeyMatch::Unknown},
    };
    for (const auto& Case : Cases) {
        const THostKeyLookup Found = LookupKnownHost(Text, QString::fromLatin1(Case.Host), Case.Port, Case.Key.Type,
                                                     Case.Key.Blob());
        EXPECT_EQ(Found.Match, Case.Match) << Case.Host << " port " << Case.Port;
        EXPECT_EQ(Found.Line > 0, Case.Match != THostKeyMatch::Unknown) << Case.Host;
    }
    EXPECT_EQ(KnownKeyTypes(Text, "other.test", 22), QStringList{QString::fromLatin1(E.Type)});
    EXPECT_EQ(KnownKeyTypes(Text, "hashed.test", 2200), QStringList{"ssh-ed25519"});
}

TEST_F(KnownHostsTest, NamesOtherPortsInBrackets)
{
    EXPECT_EQ(KnownHostName("Example.COM", 22), "example.com");
    EXPECT_EQ(KnownHostName("127.0.0.1", 2222), "[127.0.0.1]:2222");
    EXPECT_EQ(KnownHostName("[::1]", 2222), "[::1]:2222");
    EXPECT_EQ(KnownHostName("::1", 22), "::1");
}

TEST_F(KnownHostsTest, FingerprintsReadAsSshKeygenPrintsThem)
{
    QProcess Print;
    Print.start(sshKeygen, {"-lf", Dir.filePath("a.pub")});
    ASSERT_TRUE(Print.waitForFinished(10000));
    // "256 SHA256:... comment (ED25519)"
    const QString Printed = QString::fromLatin1(Print.readAllStandardOutput()).section(' ', 1, 1);
    EXPECT_EQ(KeyFingerprint(A.Blob()), Printed);

    const QString Other = KeyFingerprint(B.Blob());
    EXPECT_TRUE(FingerprintListed(Printed, Printed));
    EXPECT_TRUE(FingerprintListed(" " + Other + " , " + Printed + " ", Printed)); // a rotation: old and new
    EXPECT_TRUE(FingerprintListed("sha256:" + Printed.mid(7), Printed));
    EXPECT_FALSE(FingerprintListed(Other, Printed));
    EXPECT_FALSE(FingerprintListed(Printed.mid(7), Printed)); // no algorithm named
    EXPECT_FALSE(FingerprintListed(Printed.toLower(), Printed)); // base64 is not case-blind
    EXPECT_FALSE(FingerprintListed("", Printed));
}
