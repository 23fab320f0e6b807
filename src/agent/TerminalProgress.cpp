#include "TerminalProgress.h"

#include "job/ControlText.h"
#include "job/ProgressText.h"

#include <ByteText.h>

#include <unistd.h>

namespace {

// Five redraws a second: a fast transfer would otherwise write more to the
// terminal than it moves.
constexpr qint64 RedrawMs = 200;

} // namespace

TTerminalProgress::TTerminalProgress(std::FILE* Out) : out_(Out), terminal_(::isatty(::fileno(Out)) == 1) {}

void TTerminalProgress::StartEntry(int Number, int Count)
{
    number_ = Number;
    count_ = Count;
    started_ = false;
}

void TTerminalProgress::StartFile(const QString& Path)
{
    name_ = EscapeControls(Path.section(u'/', -1));
    done_ = 0;
    size_ = 0;
    started_ = true;
    drawnAt_ = -1;
    clock_.start();
}

void TTerminalProgress::Update(qint64 Done, qint64 Size)
{
    done_ = Done;
    size_ = Size;
    const qint64 now = clock_.elapsed();
    if (!terminal_ || !started_ || (drawnAt_ >= 0 && now - drawnAt_ < RedrawMs))
        return;
    drawnAt_ = now;
    Write(ProgressLine({name_, number_, count_, done_, size_, BytesPerSecond()}), false);
}

void TTerminalProgress::UpdateJob(int Ended, int Count, qint64 Done, qint64 Size)
{
    number_ = Ended;
    count_ = Count;
    Update(Done, Size);
}

void TTerminalProgress::EndEntry(bool Transferred)
{
    if (!started_)
        return;
    started_ = false;
    if (Transferred)
        done_ = size_;
    Write(ClosingLine({name_, number_, count_, done_, size_, BytesPerSecond()}, clock_.elapsed(), Transferred), true);
}

void TTerminalProgress::Break()
{
    if (!open_)
        return;
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    open_ = false;
}

void TTerminalProgress::Note(const QString& Line)
{
    Break();
    std::fputs(TextToBytes(EscapeControls(Line) + u'\n').constData(), out_);
    std::fflush(out_);
    drawnAt_ = -1; // the progress line comes back at once
}

double TTerminalProgress::BytesPerSecond() const
{
    // The average since the file began, waits between tries included; a
    // small file takes less than a millisecond.
    const qint64 ns = clock_.nsecsElapsed();
    return ns > 0 ? double(done_) * 1e9 / double(ns) : 0.0;
}

void TTerminalProgress::Write(const QString& Line, bool Closing)
{
    // Back to the line's start, and whatever a longer line before left there cleared.
    QString text = terminal_ ? QStringLiteral("\r") + Line + QStringLiteral("\033[K") : Line;
    if (Closing)
        text += u'\n';
    std::fputs(TextToBytes(text).constData(), out_);
    std::fflush(out_);
    open_ = !Closing;
}
