/*
 * Restore reads the window position and remembers it in stored_, and Store compares against that,
 * so Restore has to run first for an unmoved window to cost no write.
 */
#include "FormPlacement.h"

#include "StateFolder.h"

#include <QSettings>

namespace {
const QString Section = QStringLiteral("Agent");
const QString LeftKey = QStringLiteral("Left");
const QString TopKey = QStringLiteral("Top");
} // namespace

TFormPlacement::TFormPlacement(QString path) : path_(std::move(path)) {}

QPoint TFormPlacement::Restore()
{
    QSettings settings(path_, QSettings::IniFormat);
    settings.beginGroup(Section);
    bool leftOk = false, topOk = false;
    const int left = settings.value(LeftKey).toInt(&leftOk);
    const int top = settings.value(TopKey).toInt(&topOk);
    // Half a position counts as none: Design is returned and, with stored_ empty, an active Store
    // writes even that one.
    if (leftOk && topOk)
        stored_ = QPoint(left, top);
    return stored_.value_or(Design);
}

void TFormPlacement::Store(QPoint Position) const
{
    if (!Active || stored_ == Position)
        return;
    MakePrivateFile(path_);
    QSettings settings(path_, QSettings::IniFormat);
    settings.beginGroup(Section);
    settings.setValue(LeftKey, Position.x());
    settings.setValue(TopKey, Position.y());
}
