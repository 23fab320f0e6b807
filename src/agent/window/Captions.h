#pragma once

#include "job/Languages.h"

#include <QPointer>
#include <QString>
#include <QWidget>

// `MultiLang1`: the window's captions in its two languages (0 English, the
// design language; 1 Icelandic), applied by number to the window and to its
// children named Label1, Label2, Label3, Button1 and Panel1. Nothing else is
// translated (Edit1, Edit2, sBar and prBar keep their texts).
class Captions
{
public:
    enum Element { WindowCaption, Label1, Label2, Label3, Button1, Panel1 };
    static constexpr int ElementCount = 6;
    static constexpr int LanguageCount = ::LanguageCount;

    // True for the numbers that name a language of the table (0 and 1).
    static bool hasLanguage(int language) { return language >= 0 && language < LanguageCount; }
    // The text of an element; an empty entry, or a language that does not
    // exist, gives language 0's text.
    static QString text(int language, Element element);
    // The object name a child needs to receive the element's text
    // (empty for WindowCaption, which goes to the window itself).
    static QString objectName(Element element);

    explicit Captions(QWidget* window = nullptr) : m_window(window) {}
    void setWindow(QWidget* window) { m_window = window; }

    int activeLanguage() const { return m_language; }
    // Makes language the active one and applies it. A number without a
    // language changes nothing and returns false (the caller tells the user).
    bool setActiveLanguage(int language);
    // Writes the active language's texts into the window and its named children.
    void apply() const;

private:
    QPointer<QWidget> m_window;
    int m_language = 0;
};
