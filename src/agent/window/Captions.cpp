/*
 * Holds the window's texts by language and writes the active ones into the window.
 * setActiveLanguage() checks the number, remembers it and calls apply(), which finds the children
 * by object name and sets what text() picks for them. The columns of Table and the entries of
 * Names follow the order of Element, so all three must change together.
 */
#include "Captions.h"

#include <QAbstractButton>
#include <QLabel>

#include <array>

namespace {

using Row = std::array<const char16_t*, Captions::ElementCount>;

// One row per language, in the order of Captions::Element.
constexpr std::array<Row, Captions::LanguageCount> Table{{
    {u"FTP Transfer agent...", u"Host:", u"File transferred:", u"Progress:", u"Cancel", u""},
    {u"FTP Skrárflutningur", u"FTP Þjónn:", u"Flutt skrá:", u"Staða flutninga:", u"Hætta við", u""},
}};

constexpr std::array<const char*, Captions::ElementCount> Names{
    "", "Label1", "Label2", "Label3", "Button1", "Panel1"};

} // namespace

QString Captions::text(int language, Element element)
{
    const char16_t* entry = hasLanguage(language) ? Table[language][element] : u"";
    // Covers an empty entry and an unknown language alike: text(5, Button1) starts from u"" and
    // ends with "Cancel" from row 0.
    if (*entry == u'\0')
        entry = Table[0][element];
    return QString::fromUtf16(entry);
}

QString Captions::objectName(Element element)
{
    return QString::fromLatin1(Names[element]);
}

bool Captions::setActiveLanguage(int language)
{
    if (!hasLanguage(language))
        return false;
    m_language = language;
    apply();
    return true;
}

void Captions::apply() const
{
    if (!m_window)
        return;
    m_window->setWindowTitle(text(m_language, WindowCaption));
    for (int i = Label1; i < ElementCount; ++i) {
        const auto element = Element(i);
        QWidget* target = m_window->findChild<QWidget*>(objectName(element));
        // A missing child, or one that is neither label nor button, is passed over.
        if (auto* label = qobject_cast<QLabel*>(target))
            label->setText(text(m_language, element));
        else if (auto* button = qobject_cast<QAbstractButton*>(target))
            button->setText(text(m_language, element));
    }
}
