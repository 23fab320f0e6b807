/*
 * Reads the language number from argument 2; ParseInteger alone would also accept blanks, signs
 * and "$" hex, so the first character is checked beforehand.
 */
#include "Languages.h"

#include "ProfileFile.h"

std::optional<int> RequestedLanguage(const QStringList& Arguments)
{
    const QString language = Arguments.value(2);
    if (Arguments.size() < 3 || language.isEmpty() || language[0] < u'1' || language[0] > u'9')
        return std::nullopt;
    const std::optional<qint64> number = ParseInteger(language);
    if (!number || *number < 0 || *number > 255)
        return std::nullopt;
    return int(*number);
}
