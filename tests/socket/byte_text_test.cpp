// Names as bytes: what comes in as bytes goes out as the same bytes.
#include "ByteText.h"
#include "LocalFile.h"
#include "SockErrors.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A copy of the code units as they are: lone surrogates stay.
QString S(const char16_t* units) { return QStringView(units).toString(); }

} // namespace

// Valid UTF-8 decodes as usual. Any other byte 0xNN becomes the lone surrogate U+DCNN, so E9 turns
// into U+DCE9 and can be turned back into the same byte.
TEST(ByteText, DecodesUtf8AndEscapesEveryOtherByte)
{
    struct Case {
        QByteArray bytes;
        QString text;
    };
    // A hex escape swallows all hex digits that follow it, so a row works only if the next
    // character is none, as the "n" in "J\xF3n". The row with a NUL gives its length, since a
    // plain C string would end there.
    const Case cases[] = {
        {"RETR a.txt", S(u"RETR a.txt")},
        {"caf\xC3\xA9.txt", S(u"caf\u00E9.txt")},
        {"caf\xE9.txt", S(u"caf\xDCE9.txt")},                       // Latin-1
        {"J\xF3n", S(u"J\xDCF3n")},
        {"\xF0\x9F\x93\x81 folder", QString::fromUtf8("\xF0\x9F\x93\x81 folder")}, // beyond the BMP
        {"\xC0\xAF", S(u"\xDCC0\xDCAF")},                          // overlong "/"
        {"\xED\xA0\x80", S(u"\xDCED\xDCA0\xDC80")},                // an encoded surrogate
        {"\xE2\x82", S(u"\xDCE2\xDC82")},                          // cut short
        {"\xE2\x82x", S(u"\xDCE2\xDC82x")},
        {"\xF4\x90\x80\x80", S(u"\xDCF4\xDC90\xDC80\xDC80")},      // beyond U+10FFFF
        {"\x80\xBF\xFF", S(u"\xDC80\xDCBF\xDCFF")},
        {QByteArray("a\0b", 3), QStringView(u"a\0b", 3).toString()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BytesToText(c.bytes), c.text) << c.bytes.toHex().toStdString();
        EXPECT_EQ(TextToBytes(c.text), c.bytes) << c.bytes.toHex().toStdString();
    }
    // A surrogate that stands for no byte has no bytes of its own.
    EXPECT_EQ(TextToBytes(S(u"a\xD800z\xDC10")), "a\xEF\xBF\xBDz\xEF\xBF\xBD");
}

TEST(ByteText, EveryOneAndTwoByteSequenceRoundTrips)
{
    for (int first = 0; first < 256; ++first) {
        // The value -1 stands for no second byte, so the loops cover 256 single bytes and 65536
        // pairs.
        for (int second = -1; second < 256; ++second) {
            QByteArray bytes(1, char(first));
            if (second >= 0)
                bytes += char(second);
            const QString text = BytesToText(bytes);
            ASSERT_EQ(TextToBytes(text), bytes) << bytes.toHex().toStdString();
            // fromUtf8 puts U+FFFD in place of invalid input, which encodes as the three bytes EF
            // BF BD. One or two bytes can therefore come back unchanged only if they were valid.
            if (QString::fromUtf8(bytes).toUtf8() == bytes) { // valid UTF-8 decodes as usual
                ASSERT_EQ(text, QString::fromUtf8(bytes)) << bytes.toHex().toStdString();
            }
        }
    }
}

TEST(LocalFile, NamesThatAreNotUtf8)
{
    QTemporaryDir dir;
    // The files are made with the POSIX call and byte paths, so the Latin-1 name reaches the file
    // system exactly as written here.
    const QByteArray folder = QFile::encodeName(dir.path());
    for (const char* name : {"z.txt", "caf\xE9.txt", "caf\xC3\xA9.txt", ".hidden", "a.txt"})
        ::close(::open((folder + '/' + name).constData(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(QDir(dir.path()).mkdir("sub"));

    // The result is sorted and leaves out the hidden file and the folder. C3 A9 sorts before E9,
    // both as bytes and as decoded text (U+00E9 before U+DCE9), which makes files[1] the UTF-8
    // name and files[2] the Latin-1 one.
    const QStringList files = LocalFilesIn(dir.path());
    EXPECT_EQ(files, (QStringList{"a.txt", BytesToText("caf\xC3\xA9.txt"), BytesToText("caf\xE9.txt"), "z.txt"}));
    const QString latin1 = dir.path() + u'/' + files[2];
    EXPECT_TRUE(IsLocalFile(latin1));
    EXPECT_FALSE(IsLocalFile(dir.path() + "/sub"));
    EXPECT_TRUE(LocalEntryExists(dir.path() + "/sub"));

    // One QFile serves for all steps, so it is closed before each further open.
    QFile file;
    OpenLocalFile(file, latin1, QIODevice::WriteOnly | QIODevice::Append);
    EXPECT_EQ(file.write("data"), 4);
    file.close();
    OpenLocalFile(file, latin1, QIODevice::ReadOnly);
    EXPECT_EQ(file.readAll(), "data");
    file.close();
    OpenLocalFile(file, latin1, QIODevice::WriteOnly);
    file.close();
    OpenLocalFile(file, latin1, QIODevice::ReadOnly);
    EXPECT_EQ(file.size(), 0); // WriteOnly alone truncates
    file.close();

    EXPECT_TRUE(RemoveLocalFile(latin1));
    EXPECT_FALSE(LocalEntryExists(latin1));
    EXPECT_TRUE(LocalEntryExists(dir.path() + u'/' + files[1])); // the UTF-8 twin stays
    try {
        OpenLocalFile(file, latin1, QIODevice::ReadOnly);
        ADD_FAILURE() << "opened a removed file";
    } catch (const EFileError& e) {
        EXPECT_EQ(e.Message(), "File not found: " + latin1);
    }
    // WriteOnly alone would create the missing file; ExistingOnly must turn that into an error.
    EXPECT_THROW(OpenLocalFile(file, latin1, QIODevice::WriteOnly | QIODevice::ExistingOnly), EFileError);
}
