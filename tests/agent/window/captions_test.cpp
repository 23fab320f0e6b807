// The caption translator on a widget tree named like the agent's window.
#include "window/Captions.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <gtest/gtest.h>

namespace {

// Builds a small tree of plain Qt widgets and checks which texts a translator changes in it. Each
// test that needs widgets makes a fresh tree, hands its top widget to Captions, switches languages
// and compares the six texts that captions() collects with a fixed list for each language. The
// lists and captions() share one order, window title first, so a text added to one must go into
// the others at the same place.
struct Window
{
    // Declared first because the members below pass its address as their parent. As that parent it
    // also deletes them, so the raw pointers need no cleanup.
    QWidget window;
    QWidget* fill = new QWidget(&window); // the labels sit on the background, one level down
    QLabel* label1 = named<QLabel>("Label1", fill);
    QLabel* label2 = named<QLabel>("Label2", fill);
    QLabel* label3 = named<QLabel>("Label3", fill);
    QPushButton* button1 = named<QPushButton>("Button1", &window);
    QLabel* panel1 = named<QLabel>("Panel1", &window);
    QLineEdit* edit1 = named<QLineEdit>("Edit1", &window);
    QLineEdit* edit2 = named<QLineEdit>("Edit2", &window);
    QStatusBar* sBar = named<QStatusBar>("sBar", &window);
    QProgressBar* prBar = named<QProgressBar>("prBar", &window);

    template <class W>
    static W* named(const char* name, QWidget* parent)
    {
        auto* w = new W(parent);
        w->setObjectName(QString::fromLatin1(name));
        return w;
    }

    QStringList captions() const
    {
        return {window.windowTitle(), label1->text(), label2->text(), label3->text(), button1->text(),
                panel1->text()};
    }
};

const QStringList English{"FTP Transfer agent...", "Host:", "File transferred:", "Progress:", "Cancel", ""};
const QStringList Icelandic{"FTP Skrárflutningur", "FTP Þjónn:", "Flutt skrá:", "Staða flutninga:",
                            "Hætta við", ""};

TEST(Captions, OnlyZeroAndOneAreLanguages)
{
    for (int n = -1; n <= 9; ++n)
        EXPECT_EQ(Captions::hasLanguage(n), n == 0 || n == 1) << n;
}

TEST(Captions, AppliesEachLanguageToTheNamedWidgetsOnly)
{
    Window w;
    w.edit1->setText("ftp.example.org");
    w.edit2->setText("a.txt");
    w.sBar->showMessage("Log: x");
    w.prBar->setValue(42);

    Captions captions(&w.window);
    captions.apply();
    EXPECT_EQ(w.captions(), English);
    ASSERT_TRUE(captions.setActiveLanguage(1));
    EXPECT_EQ(captions.activeLanguage(), 1);
    EXPECT_EQ(w.captions(), Icelandic);
    // Going back to 0 shows that a switch leaves nothing behind from language 1.
    ASSERT_TRUE(captions.setActiveLanguage(0));
    EXPECT_EQ(w.captions(), English);

    EXPECT_EQ(w.edit1->text(), "ftp.example.org");
    EXPECT_EQ(w.edit2->text(), "a.txt");
    EXPECT_EQ(w.sBar->currentMessage(), "Log: x");
    EXPECT_EQ(w.prBar->value(), 42);
}

TEST(Captions, ANumberWithoutALanguageChangesNothing)
{
    Window w;
    Captions captions(&w.window);
    // Starts from 1, not 0, so that a refused number falling back to the first language would show
    // as a change.
    ASSERT_TRUE(captions.setActiveLanguage(1));
    for (int n : {2, 9, 255, -1}) {
        EXPECT_FALSE(captions.setActiveLanguage(n)) << n;
        EXPECT_EQ(captions.activeLanguage(), 1);
        EXPECT_EQ(w.captions(), Icelandic);
    }
}

TEST(Captions, TextsOfAMissingLanguageFallBackToTheFirst)
{
    // Unlike setActiveLanguage(), which refuses such a number, text() answers with the caption of
    // language 0.
    EXPECT_EQ(Captions::text(7, Captions::Button1), "Cancel");
    EXPECT_EQ(Captions::text(1, Captions::Panel1), "");
}

} // namespace
