#pragma once
// The whole job's progress while several sessions move files side by side.
// What each session's transfer loop and event handlers would show of its own
// file comes here, on the thread that made this object, and the view shows
// the job instead: its files as one, the bytes of them all, the animation
// while any of them moves.

#include "AgentView.h"

#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class TJobProgress
{
public:
    // Sizes: each entry's size in bytes (0 where it is not known).
    TJobProgress(TAgentView& View, const QString& Host, std::vector<qint64> Sizes, int Sessions);

    // What session Session (from 0) shows through, from any thread.
    std::unique_ptr<TAgentView> SessionView(int Session);
    // Every session is done: the job's line closes.
    void End(bool AllTransferred);

private:
    class TSessionView;
    struct TSession
    {
        qsizetype Entry = -1; // in transfer; -1: none
        qint64 Done = 0;      // of it so far
        bool Animated = false;
        bool ClipActive = false;
    };

    void Started(int Session, qsizetype Entry);
    void Moved(int Session, qint64 Done);
    void Ended(int Session, bool Transferred);
    // The tray's animation or the clip runs while any session's does.
    void Switch(int Session, bool TSession::*Flag, bool On, void (TAgentView::*Shown)(bool));
    void Show();

    TAgentView& view_;
    const std::vector<qint64> sizes_;
    qint64 size_ = 0;   // of the whole job
    int ended_ = 0;     // entries over
    qint64 endedDone_ = 0; // bytes of the entries transferred
    int percent_ = -1;  // last shown
    std::vector<TSession> sessions_;
    QObject receiver_;  // the sessions' calls arrive through its thread's events
};
