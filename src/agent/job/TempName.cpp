#include "TempName.h"

bool IsTempNamePattern(const QString& Pattern)
{
    return Pattern.count(u'*') == 1 && !Pattern.contains(u'/') && Pattern.size() > 1;
}

QString TempNameOf(const QString& Pattern, const QString& Name)
{
    QString Temporary = Pattern;
    return Temporary.replace(u'*', Name);
}
