#pragma once
// `FormPlacement1`: keeps the main window's position (only the position) in
// "FTPtfag.ini", section "Agent", in the agent's state folder. A headless run keeps
// the file as a shown window would.

#include <QPoint>
#include <QString>

#include <optional>

class TFormPlacement
{
public:
    // path: the settings file.
    explicit TFormPlacement(QString path);

    // Switched off, the position is not stored (a hidden job's off-screen one).
    bool Active = true;

    // Where the window shows the first time.
    static constexpr QPoint Design{208, 196};

    // The stored position; Design when nothing has been stored yet.
    QPoint Restore();
    // Stores the position unless switched off or unchanged: writing the file
    // costs a lock file and two flushes to disk at every close.
    void Store(QPoint Position) const;

private:
    QString path_;
    std::optional<QPoint> stored_; // what Restore found in the file
};
