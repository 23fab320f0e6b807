/*
 * Builds the transfer window and passes its events on to run_. The constructor creates the
 * widgets, then restores the position and picks the language; the first show event starts run_
 * through FormShow(), and the first close event ends it. In between, the Show and Set methods put
 * texts, progress and animation into the widgets. The flags shown_ and closed_ make start and end
 * happen once, however often the window is shown or closed.
 */
#include "KolbrexMain.h"

#include "Artwork.h"
#include "ClipPlayer.h"
#include "TiledFill.h"
#include "job/Languages.h"

#include <EventPump.h>

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>

#include <cstdio>

namespace {

constexpr int ClientWidth = 336;
constexpr int ClientHeight = 87;

// The captions end where the fields begin; they reach to the window's left
// edge, so a wider font than the design's still shows them whole.
constexpr int CaptionRight = 75;

QLabel* MakeLabel(QWidget* parent, const char* name, int top)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setAlignment(Qt::AlignRight | Qt::AlignTop);
    label->setGeometry(0, top, CaptionRight, 13);
    return label;
}

// Where the design font is missing, a caption too wide for its place gets a
// smaller size of the font that stands in.
void FitCaption(QLabel* label)
{
    QFont font = label->parentWidget()->font();
    // Starts from the parent's font, not the label's, so a shorter caption gets its full size back
    // after a language change. From 11 pixels it tries 11, 10 and 9, and 9 stays even if the text
    // is still too wide.
    for (int size = font.pixelSize(); size > 8; --size) {
        font.setPixelSize(size);
        if (QFontMetrics(font).horizontalAdvance(label->text()) < CaptionRight - 1)
            break;
    }
    label->setFont(font);
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, QRect geometry)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setReadOnly(true);
    edit->setFocusPolicy(Qt::NoFocus);
    edit->setGeometry(geometry);
    return edit;
}

} // namespace

// Arguments.value(1) is an empty string when no job was named. CreateComponents() has to run
// before FormCreate(), which fits the captions of the labels. OnFinished is looked up when the job
// ends, so it can be set after construction.
TKolbrexMain::TKolbrexMain(const QStringList& Arguments, TKolbrexOptions Options)
    : QWidget(nullptr, Qt::Tool),
      FormPlacement1(Options.Folder + QStringLiteral("/FTPtfag.ini")),
      MultiLang1(this),
      run_(*this, Arguments.value(1), Options.Folder, std::move(Options.Clock), std::move(Options.Dialer))
{
    run_.ReportOption = Options.Report;
    CreateComponents();
    FormCreate(Arguments);
    run_.OnClose = [this] { HaltaTimer(); };
    run_.OnFinished = [this](TExitStatus Status) {
        if (OnFinished)
            OnFinished(Status);
    };
}

TKolbrexMain::~TKolbrexMain() = default;

void TKolbrexMain::CreateComponents()
{
    setObjectName(QStringLiteral("KolbrexMain"));
    QFont design(QStringLiteral("MS Sans Serif"));
    design.setPixelSize(11);
    setFont(design);
    setFixedSize(ClientWidth, ClientHeight);
    setWindowIcon(Artwork::trayStill());

    // Created first so that it lies beneath the widgets that follow: Qt stacks later siblings on
    // top.
    LMDFill1 = new TiledFill(this);
    LMDFill1->setObjectName(QStringLiteral("LMDFill1"));
    LMDFill1->setGeometry(0, 0, 336, 68);

    // The object names are what Captions searches for; a label with another name would stay
    // without text.
    Label1 = MakeLabel(this, "Label1", 9);
    Label2 = MakeLabel(this, "Label2", 29);
    Label3 = MakeLabel(this, "Label3", 48);
    Edit1 = MakeEdit(this, "Edit1", {81, 5, 167, 21});
    Edit2 = MakeEdit(this, "Edit2", {81, 27, 167, 21});

    prBar = new QProgressBar(this);
    prBar->setObjectName(QStringLiteral("prBar"));
    prBar->setGeometry(81, 48, 167, 19);
    prBar->setRange(0, 100);
    prBar->setValue(0);
    prBar->setTextVisible(true);
    prBar->setAlignment(Qt::AlignCenter);
    prBar->setStyleSheet(QStringLiteral(
        "QProgressBar { background: white; border: 1px solid gray; color: black; }"
        "QProgressBar::chunk { background: blue; }"));

    Button1 = new QPushButton(this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(256, 43, 75, 22);
    connect(Button1, &QPushButton::clicked, this, [this] { run_.Button1Click(); });

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setGeometry(277, 0, 38, 39);
    Panel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel1->setLineWidth(3);

    // A child of Panel1, so its position is relative to the panel: x = 3 here is 280 in the
    // window.
    Animate1 = new ClipPlayer(Panel1);
    Animate1->setObjectName(QStringLiteral("Animate1"));
    Animate1->setGeometry(3, 4, 32, 32);
    Animate1->setFileName(QStringLiteral("working.avi"));

    sBar = new QStatusBar(this);
    sBar->setObjectName(QStringLiteral("sBar"));
    sBar->setSizeGripEnabled(false);
    sBar->setGeometry(0, 68, 336, 19);

    ApplyLanguage();
    RxTrayIcon1.show();
}

void TKolbrexMain::FormCreate(const QStringList& Arguments)
{
    // Exceptions that reach the event loop are dropped by the application
    // object (see ExceptionHook.h), which shows and records nothing.
    move(FormPlacement1.Restore());
    const std::optional<int> language = RequestedLanguage(Arguments);
    if (!language)
        return; // the texts stay as designed
    // A refused number leaves the previous language active, and the texts stay as they were.
    if (!MultiLang1.setActiveLanguage(*language))
        ShowMessage(QStringLiteral("Value must not be higher than\rnumber of available languages."));
    // setActiveLanguage() has already written the texts; this call is needed to fit the label
    // fonts to their new widths.
    ApplyLanguage();
}

void TKolbrexMain::ApplyLanguage()
{
    MultiLang1.apply();
    for (QLabel* label : {Label1, Label2, Label3})
        FitCaption(label);
}

void TKolbrexMain::FormShow()
{
    run_.FormShow();
    if (run_.State().HideForm) {
        move(-5000, y());
        // Posted instead of called, so minimising waits until the show event in progress has been
        // handled. The event queue takes ownership of the event and deletes it.
        QCoreApplication::postEvent(this, new QEvent(QEvent::Type(MinimiseMessage)));
    }
}

// closeEvent() sets closed_, so the flag tells whether close() got that far; if not, the same
// closing steps are run by hand.
void TKolbrexMain::HaltaTimer()
{
    close();
    if (!closed_) { // a window that never got a platform window sees no close event
        QCloseEvent closing;
        closeEvent(&closing);
    }
}

bool TKolbrexMain::event(QEvent* Event)
{
    if (Event->type() == QEvent::Type(MinimiseMessage)) {
        showMinimized();
        return true;
    }
    return QWidget::event(Event);
}

void TKolbrexMain::showEvent(QShowEvent* Event)
{
    QWidget::showEvent(Event);
    // Runs at every show, because ShowFile() only remembers its texts while the window is hidden.
    ShowFileTexts();
    if (shown_)
        return;
    // Set before FormShow(), so a further show event arriving during that call does not start the
    // run again.
    shown_ = true;
    FormShow();
}

void TKolbrexMain::closeEvent(QCloseEvent* Event)
{
    Event->accept();
    if (closed_)
        return;
    // Set before the steps below, so a close event that arrives while run_.FormClose() is at work
    // is accepted and does nothing more.
    closed_ = true;
    FormPlacement1.Store(pos());
    // Every wait of a job still running ends now.
    setApplicationTerminating();
    run_.FormClose();
}

void TKolbrexMain::HideForJob()
{
    hide();
    FormPlacement1.Active = false;
}

// The display name also becomes the title of the boxes from ShowMessage(). The window title set
// here replaces the caption from MultiLang1 until ApplyLanguage() runs again.
void TKolbrexMain::ShowJobName(const QString& Name)
{
    QGuiApplication::setApplicationDisplayName(Name);
    setWindowTitle(QStringLiteral("FTP Transfer - ") + Name);
}

void TKolbrexMain::ShowFile(const QString& Host, const QString& File)
{
    fileHost_ = Host;
    fileName_ = File;
    // Laying the texts out is a good part of a small file's cost; a hidden
    // window takes them when it shows.
    if (isVisible())
        ShowFileTexts();
    prBar->setRange(0, 100);
    prBar->setValue(0);
}

void TKolbrexMain::ShowFileTexts()
{
    if (Edit1->text() != fileHost_)
        Edit1->setText(fileHost_);
    if (Edit2->text() != fileName_)
        Edit2->setText(fileName_);
}

void TKolbrexMain::ShowStatus(const QString& Text)
{
    sBar->showMessage(Text);
}

void TKolbrexMain::ShowProgress(int Percent)
{
    prBar->setValue(Percent);
    // Paints at once instead of waiting for the event loop, so progress shows even while a
    // transfer keeps the thread busy.
    prBar->repaint();
}

void TKolbrexMain::SetTrayAnimated(bool Animated)
{
    RxTrayIcon1.setAnimated(Animated);
}

void TKolbrexMain::SetClipActive(bool Active)
{
    Animate1->setActive(Active);
}

void TKolbrexMain::ShowMessage(const QString& Text)
{
    QString shown = Text;
    // The messages separate lines with a carriage return, as in FormCreate(); both the box and
    // stderr need a newline.
    shown.replace(u'\r', u'\n');
    // Nobody could dismiss a box on the offscreen platform.
    if (QGuiApplication::platformName() == QStringLiteral("offscreen")) {
        std::fprintf(stderr, "%s\n", shown.toLocal8Bit().constData());
        std::fflush(stderr);
        return;
    }
    QMessageBox::information(this, QGuiApplication::applicationDisplayName(), shown);
}
