#include "Netrc.h"

#include <vector>

namespace {

struct TNetrcEntry
{
    bool Default = false;
    QString Machine;
    std::optional<QString> Login;
    QString Password;
};

// Splits the text into tokens, skipping comments and macros.
class TNetrcTokens
{
public:
    explicit TNetrcTokens(const QByteArray& Text) : text_(Text) {}

    std::optional<QString> Next()
    {
        for (;;) {
            SkipBlanks();
            if (at_ >= text_.size())
                return std::nullopt;
            if (text_[at_] == '#' && lineStart_) {
                SkipLine();
                continue;
            }
            lineStart_ = false;
            return text_[at_] == '"' ? Quoted() : Plain();
        }
    }

    // The macro after "macdef NAME": the rest of this line and every line
    // up to an empty one.
    void SkipMacro()
    {
        SkipLine();
        while (at_ < text_.size()) {
            const qsizetype end = text_.indexOf('\n', at_);
            const QByteArray line = text_.mid(at_, end < 0 ? -1 : end - at_);
            at_ = end < 0 ? text_.size() : end + 1;
            if (line.trimmed().isEmpty())
                break;
        }
        lineStart_ = true;
    }

private:
    static bool IsBlank(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n' || C == '\f' || C == '\v'; }

    void SkipBlanks()
    {
        while (at_ < text_.size() && IsBlank(text_[at_])) {
            if (text_[at_] == '\n')
                lineStart_ = true;
            ++at_;
        }
    }

    void SkipLine()
    {
        const qsizetype end = text_.indexOf('\n', at_);
        at_ = end < 0 ? text_.size() : end + 1;
        lineStart_ = true;
    }

    QString Plain()
    {
        const qsizetype start = at_;
        while (at_ < text_.size() && !IsBlank(text_[at_]))
            ++at_;
        return QString::fromUtf8(text_.mid(start, at_ - start));
    }

    QString Quoted()
    {
        QByteArray token;
        for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
            char c = text_[at_];
            if (c == '\\' && at_ + 1 < text_.size()) {
                c = text_[++at_];
                c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
            }
            token += c;
        }
        ++at_; // the closing quote
        return QString::fromUtf8(token);
    }

    const QByteArray& text_;
    qsizetype at_ = 0;
    bool lineStart_ = true;
};

std::vector<TNetrcEntry> ParseNetrc(const QByteArray& Text)
{
    std::vector<TNetrcEntry> entries;
    TNetrcTokens tokens(Text);
    while (const std::optional<QString> token = tokens.Next()) {
        if (*token == u"machine" || *token == u"default") {
            TNetrcEntry& entry = entries.emplace_back();
            entry.Default = *token == u"default";
            if (!entry.Default)
                entry.Machine = tokens.Next().value_or(QString());
        } else if (*token == u"macdef") {
            tokens.Next(); // its name
            tokens.SkipMacro();
        } else if (*token == u"login" || *token == u"password" || *token == u"account") {
            const QString value = tokens.Next().value_or(QString());
            // Outside an entry a value belongs to no machine.
            if (entries.empty())
                continue;
            if (*token == u"login")
                entries.back().Login = value;
            else if (*token == u"password")
                entries.back().Password = value;
        }
    }
    return entries;
}

} // namespace

std::optional<TNetrcLogin> FindNetrcLogin(const QByteArray& Text, const QString& Host, const QString& UserID)
{
    const std::vector<TNetrcEntry> entries = ParseNetrc(Text);
    const auto fits = [&](const TNetrcEntry& Entry) {
        return UserID.isEmpty() || !Entry.Login || *Entry.Login == UserID;
    };
    for (const bool wantDefault : {false, true})
        for (const TNetrcEntry& entry : entries)
            if (entry.Default == wantDefault && (wantDefault || entry.Machine.compare(Host, Qt::CaseInsensitive) == 0)
                && fits(entry))
                return TNetrcLogin{UserID.isEmpty() ? entry.Login.value_or(QString()) : UserID, entry.Password};
    return std::nullopt;
}
