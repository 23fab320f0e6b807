/*
 * Turns the bytes of an AVI file into a list of RGB pictures and a frame interval. fromFile()
 * reads the file under a size limit and hands it to fromData(), which splits it into chunks and
 * has a Decoder read first the headers, then the movie list. That order matters, since the headers
 * set the stream id, size, format and palette used for decoding frames. Chunks are views into the
 * input, so that buffer has to outlive the decoding. Broken input ends in fail(), whose exception
 * fromData() catches, so the caller gets a complete clip or an empty one.
 */
#include "AviClip.h"

#include <QByteArrayView>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <new>

namespace {

// Thrown inside the reader only; fromData turns it into the error text.
struct ClipError
{
    QString message;
};

[[noreturn]] void fail(const QString& message)
{
    throw ClipError{message};
}

// Reads four bytes, lowest first, whatever the machine's own byte order: 10 27 00 00 (hex) gives
// 10000. Nothing is checked here; callers make sure that at + 4 lies within the data.
quint32 u32(QByteArrayView d, qsizetype at)
{
    const auto* p = reinterpret_cast<const uchar*>(d.data()) + at;
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

quint16 u16(QByteArrayView d, qsizetype at)
{
    const auto* p = reinterpret_cast<const uchar*>(d.data()) + at;
    return quint16(p[0] | p[1] << 8);
}

// Makes a chunk id fit for an error message: bytes outside printable ASCII become '?'.
QString printable(QByteArrayView id)
{
    QString text;
    for (char c : id)
        text += (c >= 0x20 && c < 0x7f) ? QChar(c) : QChar('?');
    return text;
}

struct Chunk
{
    QByteArrayView id;
    QByteArrayView body;     // for a LIST: what follows the list type
    QByteArrayView listType; // for a LIST only
};

// Splits a region into its chunks. Every size is checked against the region,
// so a broken size can neither read outside the data nor loop.
QList<Chunk> chunksOf(QByteArrayView region)
{
    QList<Chunk> chunks;
    qsizetype pos = 0;
    while (pos < region.size()) {
        if (region.size() - pos < 8)
            fail(QStringLiteral("Truncated chunk header"));
        Chunk chunk;
        chunk.id = region.sliced(pos, 4);
        const quint32 size = u32(region, pos + 4);
        pos += 8;
        // Compared in 64 bits, so a size such as 0xFFFFFFFF is refused instead of turning
        // negative. The difference cannot be negative, because the check above found at least the
        // 8 header bytes.
        if (size > quint64(region.size() - pos))
            fail(QStringLiteral("Chunk '%1' runs past the end of its data").arg(printable(chunk.id)));
        chunk.body = region.sliced(pos, size);
        if (chunk.id == "LIST") {
            if (size < 4)
                fail(QStringLiteral("LIST chunk too short"));
            chunk.listType = chunk.body.first(4);
            chunk.body = chunk.body.sliced(4);
        }
        chunks.append(chunk);
        // Uses the size from the header, not chunk.body, which for a LIST has already lost its
        // type. A 5-byte chunk advances 6; if its pad byte is missing, pos ends one past the
        // region and the loop stops.
        pos += qsizetype(size) + (size & 1); // word aligned; the last pad byte may be missing
    }
    return chunks;
}

// Returns the first match or null. The pointer leads into the list passed in, so that list must
// stay alive and unchanged while the result is used.
const Chunk* findList(const QList<Chunk>& chunks, QByteArrayView type)
{
    auto it = std::find_if(chunks.begin(), chunks.end(),
                           [&](const Chunk& c) { return c.id == "LIST" && c.listType == type; });
    return it == chunks.end() ? nullptr : &*it;
}

const Chunk* findChunk(const QList<Chunk>& chunks, QByteArrayView id)
{
    auto it = std::find_if(chunks.begin(), chunks.end(), [&](const Chunk& c) { return c.id == id; });
    return it == chunks.end() ? nullptr : &*it;
}

constexpr quint32 BiRgb = 0;
constexpr quint32 BiRle8 = 1;

// Reads the headers, then turns each frame chunk of the video stream into a picture.
class Decoder
{
public:
    void readHeaders(const Chunk& hdrl);
    void readMovie(QByteArrayView movi);

    QList<QImage> frames;
    QSize size;
    int intervalMs = 100;

private:
    void readFormat(QByteArrayView strf);
    void decodeFrame(QByteArrayView data);
    void decodeRle(QByteArrayView data);
    void changePalette(QByteArrayView data);

    QByteArray m_stream; // the two digits that prefix the video stream's chunk ids
    int m_width = 0;
    int m_height = 0;
    bool m_topDown = false;
    int m_bitCount = 0;
    quint32 m_compression = BiRgb;
    std::array<QRgb, 256> m_palette{};
    // Kept from frame to frame, because an RLE8 frame may write only some of the pixels. Stays
    // empty for 24-bit clips.
    QByteArray m_indices; // the current picture as palette indices, top row first
};

// Takes the first usable video stream and ignores later ones. The size checks on avih and strh
// have to precede the fixed-offset reads: the last of these, four bytes at 24, needs a body of 28.
void Decoder::readHeaders(const Chunk& hdrl)
{
    const QList<Chunk> chunks = chunksOf(hdrl.body);
    const Chunk* avih = findChunk(chunks, "avih");
    if (!avih || avih->body.size() < 40)
        fail(QStringLiteral("Missing main AVI header"));
    const quint32 microSecPerFrame = u32(avih->body, 0);

    int streamNumber = 0;
    for (const Chunk& c : chunks) {
        if (c.id != "LIST" || c.listType != "strl")
            continue;
        const QList<Chunk> strl = chunksOf(c.body);
        const Chunk* strh = findChunk(strl, "strh");
        const Chunk* strf = findChunk(strl, "strf");
        if (strh && strh->body.size() >= 28 && strh->body.first(4) == "vids") {
            if (!strf)
                fail(QStringLiteral("Missing video format"));
            // Movie chunk ids begin with the stream's number, so every strl list before this one
            // counts, video or not: for the third list m_stream is "02".
            m_stream = QByteArray::number(streamNumber).rightJustified(2, '0');
            readFormat(strf->body);
            quint64 micro = microSecPerFrame;
            const quint32 scale = u32(strh->body, 20);
            const quint32 rate = u32(strh->body, 24);
            // The main header's frame time wins and the stream's scale / rate is the fallback:
            // scale 1 and rate 10 give 100000 microseconds, so 100 ms. The result is held between
            // 10 ms and 10 s; if both sources yield 0, the default interval stays.
            if (micro == 0 && rate != 0)
                micro = quint64(scale) * 1000000 / rate;
            if (micro != 0)
                intervalMs = int(std::clamp<quint64>(micro / 1000, 10, 10000));
            return;
        }
        ++streamNumber;
    }
    fail(QStringLiteral("No video stream"));
}

void Decoder::readFormat(QByteArrayView strf)
{
    if (strf.size() < 40)
        fail(QStringLiteral("Video format too short"));
    const quint32 headerSize = u32(strf, 0);
    if (headerSize < 40 || headerSize > quint32(strf.size()))
        fail(QStringLiteral("Bad bitmap header size"));
    const auto width = qint32(u32(strf, 4));
    const auto height = qint32(u32(strf, 8));
    m_bitCount = u16(strf, 14);
    m_compression = u32(strf, 16);
    const quint32 colorsUsed = u32(strf, 32);

    if (m_compression == BiRle8 ? m_bitCount != 8
        : m_compression != BiRgb || (m_bitCount != 8 && m_bitCount != 24))
        fail(QStringLiteral("Unsupported frame format (compression %1, %2 bits)")
                 .arg(m_compression).arg(m_bitCount));
    // INT32_MIN has no positive counterpart, so it must be refused before the height is negated
    // below.
    if (width <= 0 || height == 0 || height == INT32_MIN)
        fail(QStringLiteral("Bad frame size %1 x %2").arg(width).arg(height));
    m_topDown = height < 0;
    if (m_topDown && m_compression == BiRle8)
        fail(QStringLiteral("Top-down RLE frames are not allowed"));
    m_width = width;
    m_height = m_topDown ? -height : height;
    // Checked before any picture memory is taken; from here on width * height is at most 1024 *
    // 1024, which fits an int.
    if (m_width > AviClip::MaxDimension || m_height > AviClip::MaxDimension)
        fail(QStringLiteral("Frame size %1 x %2 is too large").arg(m_width).arg(m_height));
    size = QSize(m_width, m_height);

    m_palette.fill(qRgb(0, 0, 0));
    if (m_bitCount == 8) {
        const QByteArrayView table = strf.sliced(headerSize);
        const qsizetype available = table.size() / 4;
        if (colorsUsed > 256 || colorsUsed > available)
            fail(QStringLiteral("Bad palette (%1 colours)").arg(colorsUsed));
        // A count of 0 means as many entries as the table holds, up to 256. Entries that are not
        // filled stay black, so every possible index byte has a colour and decodeFrame() needs no
        // range check.
        const qsizetype count = colorsUsed ? colorsUsed : std::min<qsizetype>(available, 256);
        for (qsizetype i = 0; i < count; ++i) { // RGBQUAD: blue, green, red, reserved
            const auto* q = reinterpret_cast<const uchar*>(table.data()) + 4 * i;
            m_palette[i] = qRgb(q[2], q[1], q[0]);
        }
        m_indices = QByteArray(qsizetype(m_width) * m_height, '\0');
    }
}

// Works through the chunks in file order, which matters because a palette change affects only
// frames decoded after it. A "rec " list merely groups chunks and is read by recursion; other
// lists are skipped.
void Decoder::readMovie(QByteArrayView movi)
{
    for (const Chunk& c : chunksOf(movi)) {
        if (c.id == "LIST") {
            if (c.listType == "rec ")
                readMovie(c.body);
            continue;
        }
        if (c.id.first(2) != m_stream)
            continue; // another stream, or JUNK
        const QByteArrayView kind = c.id.sliced(2);
        if (kind == "db" || kind == "dc")
            decodeFrame(c.body);
        else if (kind == "pc")
            changePalette(c.body);
    }
}

// Adds one picture per call or fails. 8-bit frames go through m_indices and get their colours at
// the end, so after a palette change even the pixels an RLE frame skips take the new colours.
// 24-bit rows go straight into the image.
void Decoder::decodeFrame(QByteArrayView data)
{
    // Counts the picture about to be added before its memory is taken. A 32 x 32 picture costs
    // 4096 bytes, so 16384 of them fit the limit.
    const qint64 frameBytes = qint64(m_width) * m_height * 4;
    if (frameBytes * (frames.size() + 1) > AviClip::MaxDecodedBytes)
        fail(QStringLiteral("The clip is too large to play"));
    if (data.isEmpty()) { // a dropped frame: the previous picture stays
        if (frames.isEmpty())
            fail(QStringLiteral("The first frame is empty"));
        frames.append(frames.last());
        return;
    }
    QImage image(m_width, m_height, QImage::Format_RGB32);
    if (image.isNull())
        throw std::bad_alloc();

    if (m_compression == BiRle8) {
        decodeRle(data);
    } else {
        // Rows are padded to 4 bytes: 33 pixels of 24 bits are 792 bits, and (792 + 31) / 32 * 4
        // makes 100 bytes, 99 of them pixels.
        const qsizetype stride = ((qsizetype(m_width) * m_bitCount + 31) / 32) * 4;
        if (data.size() < stride * m_height)
            fail(QStringLiteral("Frame %1 is truncated").arg(frames.size() + 1));
        const auto* bits = reinterpret_cast<const uchar*>(data.data());
        for (int y = 0; y < m_height; ++y) {
            // Rows are stored bottom first unless m_topDown is set, so picture row 0 comes from
            // the last stored row.
            const uchar* src = bits + stride * (m_topDown ? y : m_height - 1 - y);
            if (m_bitCount == 24) {
                auto* dst = reinterpret_cast<QRgb*>(image.scanLine(y));
                for (int x = 0; x < m_width; ++x)
                    dst[x] = qRgb(src[3 * x + 2], src[3 * x + 1], src[3 * x]);
            } else {
                std::copy_n(src, m_width, reinterpret_cast<uchar*>(m_indices.data()) + qsizetype(y) * m_width);
            }
        }
    }
    if (m_bitCount == 8) {
        const auto* idx = reinterpret_cast<const uchar*>(m_indices.constData());
        for (int y = 0; y < m_height; ++y) {
            auto* dst = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < m_width; ++x)
                dst[x] = m_palette[idx[qsizetype(y) * m_width + x]];
        }
    }
    frames.append(std::move(image));
}

// RLE8 frames start from the previous picture: skipped pixels keep their colour.
void Decoder::decodeRle(QByteArrayView data)
{
    const auto* in = reinterpret_cast<const uchar*>(data.data());
    const qsizetype end = data.size();
    auto* pixels = reinterpret_cast<uchar*>(m_indices.data());
    int x = 0;
    int y = 0; // rows count from the bottom
    // Gives the address for the next count pixels. Both kinds of run get their target here, so the
    // bounds are checked before anything is written. Between writes x may equal m_width and y may
    // reach m_height, as after an end-of-line mark on the last row.
    const auto row = [&](int count) -> uchar* {
        if (y >= m_height)
            fail(QStringLiteral("RLE data past the last row in frame %1").arg(frames.size() + 1));
        if (count > m_width - x)
            fail(QStringLiteral("RLE run past the end of a row in frame %1").arg(frames.size() + 1));
        return pixels + qsizetype(m_height - 1 - y) * m_width + x;
    };
    qsizetype pos = 0;
    // The data may stop without an end-of-picture mark, and a single leftover byte is ignored.
    while (end - pos >= 2) {
        const uchar count = in[pos];
        const uchar value = in[pos + 1];
        pos += 2;
        if (count > 0) {
            std::fill_n(row(count), count, value);
            x += count;
        } else if (value == 0) { // end of line
            x = 0;
            ++y;
        } else if (value == 1) { // end of picture
            return;
        } else if (value == 2) { // move right and up
            if (end - pos < 2)
                fail(QStringLiteral("Truncated RLE data in frame %1").arg(frames.size() + 1));
            x += in[pos];
            y += in[pos + 1];
            pos += 2;
            if (x > m_width || y > m_height)
                fail(QStringLiteral("RLE move past the frame in frame %1").arg(frames.size() + 1));
        } else { // literal run, padded to a word
            if (end - pos < value)
                fail(QStringLiteral("Truncated RLE data in frame %1").arg(frames.size() + 1));
            std::copy_n(in + pos, value, row(value));
            x += value;
            // A literal run of 3 takes 3 bytes and 1 of padding, so pos moves by 4. If the last
            // pad byte is missing, pos passes end by one and the loop stops.
            pos += value + (value & 1);
        }
    }
}

// AVIPALCHANGE: first entry, entry count (0 = 256), flags, then red, green, blue, flags each.
void Decoder::changePalette(QByteArrayView data)
{
    if (m_bitCount != 8)
        return;
    if (data.size() < 4)
        fail(QStringLiteral("Truncated palette change"));
    const int first = uchar(data[0]);
    const int count = uchar(data[1]) ? uchar(data[1]) : 256;
    // First entry 250 with 6 entries ends at 255 and fits; 7 would not. A count byte of 0 means
    // 256 entries, so it is accepted only with first entry 0.
    if (first + count > 256 || data.size() < 4 + 4 * qsizetype(count))
        fail(QStringLiteral("Bad palette change"));
    for (int i = 0; i < count; ++i) {
        const auto* e = reinterpret_cast<const uchar*>(data.data()) + 4 + 4 * i;
        m_palette[first + i] = qRgb(e[0], e[1], e[2]);
    }
}

} // namespace

AviClip AviClip::fromData(const QByteArray& data, QString* error)
{
    try {
        if (data.size() < 12 || !data.startsWith("RIFF") || data.mid(8, 4) != "AVI ")
            fail(QStringLiteral("Not a RIFF AVI file"));
        const quint32 riffSize = u32(data, 4);
        // The RIFF size counts from byte 8 and so includes "AVI ": in a 1000-byte file it can be
        // at most 992, which leaves 988 bytes of chunks from byte 12. Anything after the stated
        // size is ignored.
        if (riffSize < 4 || riffSize > quint64(data.size() - 8))
            fail(QStringLiteral("The file is truncated"));
        const QList<Chunk> top = chunksOf(QByteArrayView(data).sliced(12, riffSize - 4));
        const Chunk* hdrl = findList(top, "hdrl");
        const Chunk* movi = findList(top, "movi");
        if (!hdrl || !movi)
            fail(QStringLiteral("Missing %1 list").arg(hdrl ? "movi" : "hdrl"));

        Decoder decoder;
        decoder.readHeaders(*hdrl);
        decoder.readMovie(movi->body);
        if (decoder.frames.isEmpty())
            fail(QStringLiteral("The clip has no frames"));
        if (error)
            error->clear();
        return AviClip(std::move(decoder.frames), decoder.size, decoder.intervalMs);
    } catch (const ClipError& e) {
        if (error)
            *error = e.message;
    } catch (const std::bad_alloc&) {
        if (error)
            *error = QStringLiteral("Not enough memory for the clip");
    }
    return {};
}

AviClip AviClip::fromFile(const QString& fileName, QString* error)
{
    const auto refuse = [error](const QString& why) {
        if (error)
            *error = why;
        return AviClip();
    };
    // Only a regular file: opening a pipe or a device could block or never end.
    if (!QFileInfo(fileName).isFile())
        return refuse(QStringLiteral("No such file"));
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return refuse(file.errorString());
    // One byte more than the limit is requested, so a file of exactly MaxFileBytes can be told
    // from a larger one.
    const QByteArray data = file.read(MaxFileBytes + 1);
    if (data.size() > MaxFileBytes)
        return refuse(QStringLiteral("The file is too large for a clip"));
    return fromData(data, error);
}
