#pragma once
// `FormPlacement1`: keeps the main window's position (only the position) in
// "FTPtfag.ini", section "Agent", beside the executable.

#include <QString>

class QWidget;

class TFormPlacement
{
public:
    // path: the settings file.
    explicit TFormPlacement(QString path);

    // "FTPtfag.ini" in the folder of the running executable.
    static QString DefaultPath();

    // Switched off, the position is not stored (a hidden job's off-screen one).
    bool Active = true;

    // Moves the window to the stored position; keeps it where it is when
    // nothing has been stored yet.
    void Restore(QWidget& Window) const;
    // Stores the window's position unless switched off.
    void Store(const QWidget& Window) const;

private:
    QString path_;
};
