#include "SameFile.h"

#include <QDir>
#include <QHash>

std::vector<std::optional<qsizetype>> EarlierWriters(const QStringList& Targets)
{
    std::vector<std::optional<qsizetype>> earlier(std::size_t(Targets.size()));
    QHash<QString, qsizetype> first;
    for (qsizetype i = 0; i < Targets.size(); ++i) {
        const QString target = QDir::cleanPath(Targets[i]);
        if (const auto at = first.constFind(target); at != first.cend())
            earlier[std::size_t(i)] = *at;
        else
            first.insert(target, i);
    }
    return earlier;
}
