// The clip reader against clips written here byte by byte, and the animation
// control's fall-back to the built-in clip.
#include "window/Artwork.h"
#include "window/AviClip.h"
#include "window/ClipPlayer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Writes the lowest byte first, as RIFF files store numbers: 40 becomes 28 00 00 00 in hex. The
// cast to char keeps the low eight bits of each shifted value.
QByteArray le32(quint32 v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char(v >> (8 * i));
    return b;
}

// The first two bytes of the little-endian form are the low half of the number, so cutting le32
// short is enough: 24 gives 18 00 in hex.
QByteArray le16(quint16 v)
{
    return le32(v).left(2);
}

// The size field counts the body without its padding. A body of odd length gets one zero byte so
// that the next chunk starts at an even offset: "padding" is written with size 7 but takes 8
// bytes. The id must be exactly four characters, as nothing here checks it.
QByteArray chunk(const QByteArray& id, const QByteArray& body)
{
    return id + le32(quint32(body.size())) + body + (body.size() % 2 ? QByteArray(1, '\0') : QByteArray());
}

// A list is a chunk whose body begins with its four-character type, so its size includes those
// four bytes: a movi list around 16 bytes of chunks says 20.
QByteArray list(const QByteArray& type, const QByteArray& body)
{
    return chunk("LIST", type + body);
}

// Takes ints so that values above 127, such as 255, can stand in the braces without a cast; each
// is narrowed to one byte.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b.append(char(v));
    return b;
}

// Everything that varies between the clips of these tests.
struct Clip
{
    qint32 width = 2;
    // A negative height means the rows are stored top down. With the default 2 x 2 at 8 bits, each
    // row is padded to 4 bytes, so a whole frame is 8 bytes; the tests that need just any valid
    // frame rely on that.
    qint32 height = 2;
    quint16 bitCount = 8;
    quint32 compression = 0;
    QList<QRgb> palette{qRgb(0, 0, 0), qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255)};
    quint32 microSecPerFrame = 50000;
    // Scale over rate is the length of a frame in seconds: 1/20 is 50 ms, the same as the 50000
    // microseconds above.
    quint32 scale = 1;
    quint32 rate = 20;
    bool audioFirst = false;
    QByteArray movi; // the chunks inside the movi list

    // Built from the inside out, since each chunk's size is known only once its body is complete.
    // Fields are not checked, so that a test can describe a broken clip.
    QByteArray build() const
    {
        // The 40-byte bitmap header. A negative height goes through quint32 unchanged in its bits,
        // so -2 is stored as 0xfffffffe. The palette follows directly, and its length is given in
        // the last field but one.
        QByteArray format = le32(40) + le32(quint32(width)) + le32(quint32(height)) + le16(1) + le16(bitCount)
            + le32(compression) + le32(0) + le32(0) + le32(0) + le32(quint32(palette.size())) + le32(0);
        // Palette entries in the stream format are stored blue first, unlike those of a palette
        // change chunk, which start with red.
        for (QRgb c : palette)
            format += ::bytes({qBlue(c), qGreen(c), qRed(c), 0});
        const QByteArray avih = le32(microSecPerFrame) + QByteArray(32, '\0') + le32(quint32(width))
            + le32(quint32(height)) + QByteArray(16, '\0');
        const QByteArray strh = QByteArray("vids") + QByteArray(16, '\0') + le32(scale) + le32(rate)
            + QByteArray(28, '\0');
        const QByteArray audio = list("strl", chunk("strh", QByteArray("auds") + QByteArray(52, '\0'))
                                                  + chunk("strf", QByteArray(16, '\0')));
        // The stream header comes before the format, because its "vids" or "auds" tells how the
        // format is to be read.
        const QByteArray video = list("strl", chunk("strh", strh) + chunk("strf", format));
        // The place of a stream in this list is its number, and frame chunks carry that number in
        // their first two digits. With audio first, the video's chunks are therefore 01db rather
        // than 00db.
        const QByteArray hdrl = list("hdrl", chunk("avih", avih) + (audioFirst ? audio + video : video));
        // The odd-sized JUNK chunk makes the reader step over both an unknown chunk and its
        // padding byte before it reaches the movi list.
        const QByteArray body = "AVI " + hdrl + chunk("JUNK", "padding") + list("movi", movi);
        return "RIFF" + le32(quint32(body.size())) + body;
    }
};

// The palette indices of a decoded frame, top row first, as the test palette numbers them.
QList<int> indices(const QImage& image, const QList<QRgb>& palette)
{
    // The alpha bits are forced on to match qRgb, which makes opaque colours. A colour that is not
    // in the palette comes out as -1, and one that occurs twice gives its first index.
    QList<int> out;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            out.append(int(palette.indexOf(image.pixel(x, y) | 0xff000000)));
    return out;
}

AviClip decode(const Clip& clip, QString* error = nullptr)
{
    return AviClip::fromData(clip.build(), error);
}

constexpr int Rle8 = 1;

TEST(AviClip, UncompressedFramesComeOutTopRowFirstWithRowPadding)
{
    // 3 x 2, 8 bits: rows padded to 4 bytes, stored bottom row first.
    Clip c;
    c.width = 3;
    // Each 9 is row padding and lies outside the four-colour palette, so it could not pass for a
    // pixel.
    c.movi = chunk("00db", bytes({1, 2, 3, 9, 0, 1, 2, 9}));
    AviClip clip = decode(c);
    ASSERT_EQ(clip.frameCount(), 1);
    EXPECT_EQ(clip.size(), QSize(3, 2));
    EXPECT_EQ(indices(clip.frame(0), c.palette), (QList<int>{0, 1, 2, 1, 2, 3}));

    // 24 bits, blue-green-red, bottom up and (negative height) top down.
    Clip rgb;
    rgb.bitCount = 24;
    rgb.width = 1;
    rgb.palette.clear();
    // One pixel takes 3 bytes and is padded to 4. The first row stored is blue and the second red,
    // so bottom-up reading puts red on top; the negative height below turns that round.
    rgb.movi = chunk("00db", bytes({255, 0, 0, 0, 0, 0, 255, 0}));
    clip = decode(rgb);
    ASSERT_EQ(clip.frameCount(), 1);
    EXPECT_EQ(clip.frame(0).pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(clip.frame(0).pixel(0, 1), qRgb(0, 0, 255));
    rgb.height = -2;
    clip = decode(rgb);
    ASSERT_EQ(clip.frameCount(), 1);
    EXPECT_EQ(clip.frame(0).pixel(0, 0), qRgb(0, 0, 255));
}

TEST(AviClip, Rle8RunsLiteralsMovesAndFramesBuiltOnThePreviousOne)
{
    Clip c;
    c.width = 4;
    c.compression = Rle8;
    c.movi =
        // frame 1: bottom row a run of four 1s; top row a literal 2 3 3 (padded) and a run of one 0
        chunk("00dc", bytes({4, 1, 0, 0, 0, 3, 2, 3, 3, 0, 1, 0, 0, 1}))
        // frame 2: move right 1 and up 1, set one pixel to 2; everything else stays
        + chunk("00dc", bytes({0, 2, 1, 1, 1, 2, 0, 1}))
        // a dropped frame repeats the last picture, also across a palette change
        + chunk("00pc", bytes({3, 1, 0, 0, 9, 8, 7, 0}))
        + chunk("00dc", QByteArray());
    QString error;
    AviClip clip = decode(c, &error);
    ASSERT_EQ(clip.frameCount(), 3) << error.toStdString();
    EXPECT_EQ(indices(clip.frame(0), c.palette), (QList<int>{2, 3, 3, 0, 1, 1, 1, 1}));
    // The move starts from the bottom left corner and lands on column 1 of the top row, so just
    // the second index changes, from 3 to 2.
    EXPECT_EQ(indices(clip.frame(1), c.palette), (QList<int>{2, 2, 3, 0, 1, 1, 1, 1}));
    // The palette change gave entry 3 a new colour, and frame 1 shows that entry in its top row.
    // Equality thus proves that the finished picture is repeated, not drawn again with the new
    // palette.
    EXPECT_EQ(clip.frame(2), clip.frame(1));
}

TEST(AviClip, PaletteChangesApplyToLaterFrames)
{
    Clip c;
    c.width = 1;
    c.height = 1;
    const QByteArray frame = chunk("00db", bytes({3, 0, 0, 0}));
    // The change chunk holds the first entry (3), the count (1), two bytes of flags, then red,
    // green, blue and a flag byte. The same frame data on both sides makes the palette the one
    // difference.
    c.movi = frame + chunk("00pc", bytes({3, 1, 0, 0, 9, 8, 7, 0})) + frame;
    AviClip clip = decode(c);
    ASSERT_EQ(clip.frameCount(), 2);
    EXPECT_EQ(clip.frame(0).pixel(0, 0), qRgb(0, 0, 255));
    EXPECT_EQ(clip.frame(1).pixel(0, 0), qRgb(9, 8, 7));
}

TEST(AviClip, FindsTheVideoStreamBehindOthersAndInsideRecordLists)
{
    Clip c;
    c.width = 1;
    c.height = 1;
    c.audioFirst = true; // the video is stream 1: its chunks are 01db
    c.movi = chunk("00wb", "sound!") + list("rec ", chunk("01db", bytes({2, 0, 0, 0}))) + chunk("JUNK", "x");
    AviClip clip = decode(c);
    ASSERT_EQ(clip.frameCount(), 1);
    EXPECT_EQ(clip.frame(0).pixel(0, 0), qRgb(0, 255, 0));
}

TEST(AviClip, FrameIntervalComesFromTheHeaderOrElseTheStreamRate)
{
    Clip c;
    c.movi = chunk("00db", QByteArray(8, '\0'));
    c.microSecPerFrame = 66667;
    // 66667 microseconds are 66.667 ms, cut down to whole milliseconds. Every decode builds the
    // clip afresh, so the field changes between these checks take effect.
    EXPECT_EQ(decode(c).frameIntervalMs(), 66);
    c.microSecPerFrame = 0;
    c.scale = 1;
    c.rate = 4;
    EXPECT_EQ(decode(c).frameIntervalMs(), 250);
    c.microSecPerFrame = 0xffffffff; // absurd rates are held to something a timer can do
    EXPECT_EQ(decode(c).frameIntervalMs(), 10000);
}

TEST(AviClip, BadClipsFailWithAReason)
{
    // Starts each case from a valid one-frame clip and applies a single change, so that the reason
    // reported can be traced to that change.
    const auto with = [](auto change) {
        Clip c;
        c.movi = chunk("00db", QByteArray(8, '\0'));
        change(c);
        return c.build();
    };
    const QByteArray good = with([](Clip&) {});
    QByteArray hugeChunk = good;
    // Skips the four-byte id to reach the size. The value is so near the 32-bit limit that adding
    // an offset to it in 32 bits would wrap round and seem to fit.
    hugeChunk.replace(hugeChunk.lastIndexOf("00db") + 4, 4, le32(0xfffffff0));
    QByteArray longRiff = good;
    // The right value is the file size less the 8 bytes of "RIFF" and the size itself, so this
    // claims 8 bytes more than there are.
    longRiff.replace(4, 4, le32(quint32(good.size())));

    // 1024 x 1024 frames of nothing but "end of picture": each decodes to 4 MiB.
    const QByteArray tooMuch = with([](Clip& c) {
        c.width = c.height = 1024;
        c.compression = Rle8;
        c.movi.clear();
        // The loop runs once more than the limit divided by 4 MiB, so the frames together exceed
        // it: a limit of 64 MiB would give 17 frames. Each costs just a few bytes in the file.
        for (int i = 0; i <= int(AviClip::MaxDecodedBytes / (1024 * 1024 * 4)); ++i)
            c.movi += chunk("00dc", bytes({0, 1}));
    });

    // The damage is sized to the default 2 x 2 frame: runs of 1 and 2 pixels make 3 in a row of 2,
    // and two ends of row leave no row for the next run. The palette change starts at 255 with two
    // entries, so its second would be number 256. Each reason is a part of the message, compared
    // without regard to case.
    const struct
    {
        const char* name;
        QByteArray data;
        const char* reason;
    } cases[] = {
        {"empty", QByteArray(), "Not a RIFF AVI"},
        {"wave file", "RIFF" + le32(4) + "WAVE", "Not a RIFF AVI"},
        {"riff size past the end", longRiff, "truncated"},
        {"chunk size past the end", hugeChunk, "runs past the end"},
        {"no frames", with([](Clip& c) { c.movi.clear(); }), "no frames"},
        {"only other streams' frames", with([](Clip& c) { c.movi = chunk("01db", QByteArray(8, '\0')); }),
         "no frames"},
        {"huge dimensions", with([](Clip& c) { c.width = c.height = 100000; }), "too large"},
        {"zero width", with([](Clip& c) { c.width = 0; }), "Bad frame size"},
        {"most negative height", with([](Clip& c) { c.height = INT32_MIN; }), "Bad frame size"},
        {"16 bits", with([](Clip& c) { c.bitCount = 16; }), "Unsupported"},
        {"other codec", with([](Clip& c) { c.compression = 0x47504a4d; }), "Unsupported"},
        {"top-down RLE", with([](Clip& c) { c.compression = Rle8; c.height = -2; }), "Top-down"},
        {"palette longer than 256", with([](Clip& c) { c.palette = QList<QRgb>(257, 0); }), "palette"},
        {"frame short of its rows", with([](Clip& c) { c.movi = chunk("00db", QByteArray(7, '\0')); }),
         "truncated"},
        {"empty first frame", with([](Clip& c) { c.movi = chunk("00db", QByteArray()); }), "first frame"},
        {"RLE run past the row",
         with([](Clip& c) { c.compression = Rle8; c.movi = chunk("00dc", bytes({1, 1, 2, 1})); }),
         "past the end of a row"},
        {"RLE literal past the row",
         with([](Clip& c) { c.compression = Rle8; c.movi = chunk("00dc", bytes({0, 3, 1, 1, 1, 0})); }),
         "past the end of a row"},
        {"RLE literal past the data",
         with([](Clip& c) { c.compression = Rle8; c.movi = chunk("00dc", bytes({0, 9, 1, 1})); }),
         "Truncated RLE"},
        {"RLE move past the frame",
         with([](Clip& c) { c.compression = Rle8; c.movi = chunk("00dc", bytes({0, 2, 0, 3})); }),
         "past the frame"},
        {"RLE rows past the top",
         with([](Clip& c) { c.compression = Rle8; c.movi = chunk("00dc", bytes({0, 0, 0, 0, 1, 1})); }),
         "past the last row"},
        {"palette change past 256",
         with([](Clip& c) { c.movi += chunk("00pc", bytes({255, 2, 0, 0}) + QByteArray(8, '\0')); }),
         "palette change"},
        {"too many frames to hold", tooMuch, "too large"},
    };
    for (const auto& c : cases) {
        QString error;
        const AviClip clip = AviClip::fromData(c.data, &error);
        EXPECT_TRUE(clip.isEmpty()) << c.name;
        EXPECT_TRUE(error.contains(QLatin1String(c.reason), Qt::CaseInsensitive))
            << c.name << ": " << error.toStdString();
    }
}

// Every cut of a real clip, and every byte of its headers spoilt in turn,
// must end in a clip or a reason: never a crash, a hang or a huge allocation.
TEST(AviClip, SurvivesEveryTruncationAndSpoiltHeaderByte)
{
    const QByteArray good = Artwork::defaultClip();
    ASSERT_FALSE(AviClip::fromData(good).isEmpty());
    // Stops one byte short of the full length, because the whole clip is valid and must not fail.
    for (qsizetype n = 0; n < good.size(); ++n) {
        QString error;
        EXPECT_TRUE(AviClip::fromData(good.left(n), &error).isEmpty()) << n;
        EXPECT_FALSE(error.isEmpty()) << n;
    }
    // Goes a little past the movi tag, so that the header of the first chunk inside the list is
    // spoilt as well.
    const qsizetype headers = good.indexOf("movi") + 64;
    for (qsizetype i = 0; i < headers; ++i) {
        for (char spoilt : {'\0', '\x7f', '\xff'}) {
            QByteArray data = good;
            data[i] = spoilt;
            QString error;
            const AviClip clip = AviClip::fromData(data, &error);
            // A spoilt byte may do no harm, for instance in a colour or where it already had that
            // value. So the test asks only that an error is set exactly when the clip is empty.
            EXPECT_EQ(clip.isEmpty(), !error.isEmpty()) << i;
        }
    }
}

TEST(AviClip, FromFileRefusesWhatIsNotARegularFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fifo = dir.filePath("pipe.avi");
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Opening a pipe for reading normally blocks until someone writes to it, so a reader that did
    // not check the file type first could hang here.
    for (const QString& name : {dir.filePath("missing.avi"), dir.path(), fifo}) {
        QString error;
        EXPECT_TRUE(AviClip::fromFile(name, &error).isEmpty()) << name.toStdString();
        EXPECT_FALSE(error.isEmpty()) << name.toStdString();
    }
}

TEST(AviClip, TheBuiltInClipFitsTheControl)
{
    const AviClip clip = AviClip::fromData(Artwork::defaultClip());
    EXPECT_EQ(clip.size(), QSize(ClipPlayer::Side, ClipPlayer::Side));
    EXPECT_GE(clip.frameCount(), 8);
}

// Runs the player in a folder of its own, as the agent runs it with "working.avi".
class ClipPlayerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The current folder belongs to the whole process, so it is remembered before the change
        // and put back in TearDown, which runs before m_dir is destroyed and its folder removed.
        m_previous = QDir::currentPath();
        QDir::setCurrent(m_dir.path());
    }
    void TearDown() override { QDir::setCurrent(m_previous); }

    void writeClip(const QByteArray& data)
    {
        // The file is closed when this function returns, so the data is on disk before a player
        // looks for it.
        QFile file(m_dir.filePath("working.avi"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
    }

    // Pumps events until the player moves off its first frame (bounded).
    static bool advances(const ClipPlayer& player)
    {
        // The player moves on only while events are handled. The deadline of five seconds turns a
        // player that stands still into a failed test instead of an endless loop.
        QDeadlineTimer deadline(5000);
        while (player.currentFrame() == 0 && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return player.currentFrame() != 0;
    }

    QTemporaryDir m_dir;
    QString m_previous;
};

TEST_F(ClipPlayerTest, PlaysWorkingAviFromTheCurrentFolder)
{
    Clip c;
    // Two frames tell this clip from the built-in one, which has at least 8.
    c.movi = chunk("00db", QByteArray(8, '\1')) + chunk("00db", QByteArray(8, '\2'));
    writeClip(c.build());
    ClipPlayer player;
    player.setActive(true);
    EXPECT_TRUE(player.isActive());
    EXPECT_FALSE(player.usesBuiltInClip());
    EXPECT_EQ(player.clip().frameCount(), 2);
    EXPECT_TRUE(advances(player));
    player.setActive(false);
    EXPECT_FALSE(player.isActive());
    // Stopping also rewinds to the first frame.
    EXPECT_EQ(player.currentFrame(), 0);
}

TEST_F(ClipPlayerTest, AMissingOrBrokenClipPlaysTheBuiltInOne)
{
    // The null array stands for no file at all and must come first, since the file written in the
    // second round stays in the folder. The literal is split after the last \xff because the A of
    // "AVI" would otherwise be read as another hex digit.
    for (const QByteArray& broken : {QByteArray(), QByteArray("RIFF\xff\xff\xff\xff" "AVI junk")}) {
        if (!broken.isNull())
            writeClip(broken);
        ClipPlayer player;
        player.setActive(true);
        EXPECT_TRUE(player.isActive());
        EXPECT_TRUE(player.usesBuiltInClip());
        // The fall-back still plays, but the reason the folder's own clip was not used remains
        // available.
        EXPECT_FALSE(player.loadError().isEmpty());
        EXPECT_TRUE(advances(player));
        player.setActive(false);
    }
}

} // namespace
