#include "JobProgress.h"

#include <algorithm>
#include <numeric>

// Hands each call to the job's progress on its own thread (at once when the
// session runs there too).
class TJobProgress::TSessionView : public TAgentView
{
public:
    TSessionView(TJobProgress& Job, int Session) : job_(Job), session_(Session) {}

    void HideForJob() override {}
    void ShowJobName(const QString&) override {}
    void ShowFile(const QString&, const QString&) override {}
    void ShowStatus(const QString& Text) override
    {
        Post([Text](TJobProgress& Job, int) { Job.view_.ShowStatus(Text); });
    }
    void ShowProgress(int) override {}
    void SetTrayAnimated(bool Animated) override
    {
        Post([Animated](TJobProgress& Job, int Session) {
            Job.Switch(Session, &TSession::Animated, Animated, &TAgentView::SetTrayAnimated);
        });
    }
    void SetClipActive(bool Active) override
    {
        Post([Active](TJobProgress& Job, int Session) {
            Job.Switch(Session, &TSession::ClipActive, Active, &TAgentView::SetClipActive);
        });
    }
    void ShowEntry(int Number, int) override
    {
        Post([Number](TJobProgress& Job, int Session) { Job.Started(Session, Number - 1); });
    }
    void ShowBytes(qint64 Done, qint64) override
    {
        Post([Done](TJobProgress& Job, int Session) { Job.Moved(Session, Done); });
    }
    void EndEntry(bool Transferred) override
    {
        Post([Transferred](TJobProgress& Job, int Session) { Job.Ended(Session, Transferred); });
    }
    void ShowRetry(const QString& Line) override
    {
        Post([Line](TJobProgress& Job, int) { Job.view_.ShowRetry(Line); });
    }
    void ShowMessage(const QString& Text) override
    {
        Post([Text](TJobProgress& Job, int) { Job.view_.ShowMessage(Text); });
    }

private:
    template <typename TCall>
    void Post(TCall Call)
    {
        TJobProgress* job = &job_;
        const int session = session_;
        QMetaObject::invokeMethod(&job_.receiver_, [job, session, Call] { Call(*job, session); });
    }

    TJobProgress& job_;
    const int session_;
};

TJobProgress::TJobProgress(TAgentView& View, const QString& Host, std::vector<qint64> Sizes, int Sessions)
    : view_(View), sizes_(std::move(Sizes)), sessions_(std::size_t(Sessions))
{
    size_ = std::accumulate(sizes_.begin(), sizes_.end(), qint64(0));
    view_.ShowFile(Host, QStringLiteral("%1 files").arg(sizes_.size()));
    Show();
}

std::unique_ptr<TAgentView> TJobProgress::SessionView(int Session)
{
    return std::make_unique<TSessionView>(*this, Session);
}

void TJobProgress::End(bool AllTransferred)
{
    view_.EndEntry(AllTransferred);
}

void TJobProgress::Started(int Session, qsizetype Entry)
{
    sessions_[Session].Entry = Entry;
    sessions_[Session].Done = 0;
}

void TJobProgress::Moved(int Session, qint64 Done)
{
    sessions_[Session].Done = Done;
    Show();
}

void TJobProgress::Ended(int Session, bool Transferred)
{
    TSession& session = sessions_[Session];
    ++ended_;
    if (Transferred && session.Entry >= 0 && session.Entry < qsizetype(sizes_.size()))
        endedDone_ += sizes_[session.Entry];
    session.Entry = -1;
    session.Done = 0;
    Show();
}

void TJobProgress::Switch(int Session, bool TSession::*Flag, bool On, void (TAgentView::*Shown)(bool))
{
    const auto any = [&] {
        return std::any_of(sessions_.begin(), sessions_.end(), [&](const TSession& S) { return S.*Flag; });
    };
    const bool before = any();
    sessions_[Session].*Flag = On;
    if (any() != before)
        (view_.*Shown)(!before);
}

void TJobProgress::Show()
{
    qint64 done = endedDone_;
    for (const TSession& session : sessions_)
        if (session.Entry >= 0)
            done += session.Done;
    const int percent = size_ > 0 ? int(std::clamp<qint64>(done * 100 / size_, 0, 100)) : 0;
    if (percent != percent_) {
        percent_ = percent;
        view_.ShowProgress(percent);
    }
    view_.ShowJob(ended_, int(sizes_.size()), done, size_);
}
