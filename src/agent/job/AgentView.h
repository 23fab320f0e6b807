#pragma once
// What the job routines and the FTP event handlers show in the main window.
// The window implements it; the routines never touch widgets themselves.

#include <QString>

class TAgentView
{
public:
    virtual ~TAgentView() = default;

    // Hides the window for a hidden job and stops its position being stored.
    virtual void HideForJob() = 0;
    // The job's name as the application title and in the window caption.
    virtual void ShowJobName(const QString& Name) = 0;
    // The host and the file in transfer; the progress bar back to 0 of 100.
    virtual void ShowFile(const QString& Host, const QString& File) = 0;
    // The status bar's one text.
    virtual void ShowStatus(const QString& Text) = 0;
    // The progress bar, 0..100, repainted at once.
    virtual void ShowProgress(int Percent) = 0;
    // The tray icon's animation and the window's clip.
    virtual void SetTrayAnimated(bool Animated) = 0;
    virtual void SetClipActive(bool Active) = 0;
    // Only a terminal shows these: entry Number (from 1) of Count begins,
    // before its ShowFile; Done bytes of the file's Size have moved; the
    // entry ended.
    virtual void ShowEntry(int /*Number*/, int /*Count*/) {}
    virtual void ShowBytes(qint64 /*Done*/, qint64 /*Size*/) {}
    virtual void EndEntry(bool /*Transferred*/) {}
    // Only a terminal shows this, while several sessions move files side by
    // side (between one ShowFile and one EndEntry for the whole job): Ended
    // of Count entries are over, Done bytes of the job's Size have moved.
    virtual void ShowJob(int /*Ended*/, int /*Count*/, qint64 /*Done*/, qint64 /*Size*/) {}
    // Only a terminal shows this line: an attempt failed, and the next one
    // follows after a pause (see RetryLine).
    virtual void ShowRetry(const QString& /*Line*/) {}
    // A modal message (a message box, or standard error when headless).
    virtual void ShowMessage(const QString& Text) = 0;
};
