/*
 * Reads and writes a window's position as two integers in an INI file, opening the file anew for
 * each call.
 */
#include "FormPlacement.h"

#include <QCoreApplication>
#include <QSettings>
#include <QWidget>

namespace {
const QString Section = QStringLiteral("Agent");
const QString LeftKey = QStringLiteral("Left");
const QString TopKey = QStringLiteral("Top");
} // namespace

TFormPlacement::TFormPlacement(QString path) : path_(std::move(path)) {}

QString TFormPlacement::DefaultPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/FTPtfag.ini");
}

void TFormPlacement::Restore(QWidget& Window) const
{
    QSettings settings(path_, QSettings::IniFormat);
    settings.beginGroup(Section);
    bool leftOk = false, topOk = false;
    const int left = settings.value(LeftKey).toInt(&leftOk);
    const int top = settings.value(TopKey).toInt(&topOk);
    // Both values must be present and numeric; with only Left stored, the window stays where it is
    // instead of moving along one axis.
    if (leftOk && topOk)
        Window.move(left, top);
}

void TFormPlacement::Store(const QWidget& Window) const
{
    // Returns before the file is touched, so the position stored earlier survives.
    if (!Active)
        return;
    QSettings settings(path_, QSettings::IniFormat);
    settings.beginGroup(Section);
    settings.setValue(LeftKey, Window.x());
    settings.setValue(TopKey, Window.y());
}
