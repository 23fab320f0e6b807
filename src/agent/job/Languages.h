#pragma once
// The languages of the window's captions, chosen by argument 2.

#include <QStringList>

#include <optional>

// 0 English (the design language), 1 Icelandic.
constexpr int LanguageCount = 2;

// The language number that argument 2 asks for: a number of 0..255 that
// begins with a digit from 1 to 9; nothing for anything else.
std::optional<int> RequestedLanguage(const QStringList& Arguments);
