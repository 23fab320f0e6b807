#include "Wildcard.h"

#include <QList>

bool MatchesPattern(QStringView name, QStringView pattern)
{
    // Characters, not UTF-16 units, so "?" stands for one character even
    // beyond the basic plane.
    const QList<uint> s = name.toUcs4();
    const QList<uint> p = pattern.toUcs4();
    qsizetype si = 0;
    qsizetype pi = 0;
    // The last "*" seen and the name position it was tried at: on a mismatch
    // it absorbs one more character. Earlier stars never need to take more,
    // since the last one can absorb whatever they would.
    qsizetype star = -1;
    qsizetype starAt = 0;
    while (si < s.size()) {
        if (pi < p.size() && p[pi] == u'*') {
            star = pi++;
            starAt = si;
        } else if (pi < p.size() && (p[pi] == u'?' || p[pi] == s[si])) {
            ++si;
            ++pi;
        } else if (star >= 0) {
            pi = star + 1;
            si = ++starAt;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == u'*')
        ++pi;
    return pi == p.size();
}

bool HasWildcard(QStringView text) { return text.contains(u'*') || text.contains(u'?'); }
