/*
 * Cuts link targets and folder prefixes off listed names and flattens a listing request into one
 * cache file name.
 */
#include "ListingNames.h"

#include "ListingFields.h"

QString StripLinkTarget(QStringView name)
{
    const qsizetype arrow = name.indexOf(u"->");
    return TrimText(arrow < 0 ? name : name.first(arrow));
}

QString WithoutListedFolder(const QString& name)
{
    const qsizetype arrow = name.indexOf(u"->");
    // Only slashes before the arrow count: "docs -> /data/docs" has none there and comes back
    // whole, while "dir/docs -> /data" gives "docs -> /data".
    const qsizetype slash = (arrow < 0 ? QStringView(name) : QStringView(name).first(arrow)).lastIndexOf(u'/');
    return slash < 0 ? name : name.mid(slash + 1);
}

QString CacheFileName(QStringView host, QStringView userId, QStringView directory, QStringView pattern)
{
    QString text;
    text.append(host).append(u'/').append(userId).append(u'/').append(directory).append(u'/').append(pattern);
    for (QChar& c : text) {
        if (QStringView(u" &./<>\\^|").contains(c))
            c = u'_';
        else if (QStringView(u"*:?").contains(c))
            c = u'!';
    }
    return text;
}
