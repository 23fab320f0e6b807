/*
 * Dials a phone book entry through a DialBackend and waits until the connection is up.
 * SetEntryName has to accept a name first, as Dial returns at once without one. Every failure
 * leaves Dial as an exception.
 */
#include "DialUp.h"

#include "NmcliDialBackend.h"

#include <EventPump.h>
#include <QElapsedTimer>

TDialUp::TDialUp(std::unique_ptr<DialBackend> backend)
    : backend_(backend ? std::move(backend) : std::make_unique<NmcliDialBackend>())
{
}

TDialUp::~TDialUp() = default;

void TDialUp::SetEntryName(const QString& name)
{
    // Cleared first, so a name that the phone book lacks leaves no earlier entry to dial.
    entryName_.clear();
    if (name.isEmpty())
        return;
    const QStringList book = backend_->PhoneBook();
    if (book.contains(name))
        entryName_ = name;
    else if (!book.isEmpty() && ShowMessage)
        ShowMessage(QStringLiteral("Wrong Dial-up setting: \"%1\" does not exists!").arg(name));
}

bool TDialUp::Connected()
{
    return backend_->Connected();
}

void TDialUp::Dial()
{
    if (entryName_.isEmpty())
        return;
    // Gives up the dial before building the error, so none is left running once Dial has thrown.
    const auto fail = [this](const QString& why) {
        backend_->CancelDial();
        return EDialError(QStringLiteral("Unable to dial \"%1\": %2").arg(entryName_, why));
    };

    backend_->StartDial(entryName_, UserName, Password);
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // The condition is never true, so this waits out one PollInterval unless the agent
        // terminates.
        if (pumpUntil([] { return false; }, TWaitStart::PassFirst, PollInterval) == TWaitResult::Terminated)
            throw fail(QStringLiteral("the agent is closing"));
        const DialProgress progress = backend_->PollDial();
        if (progress.state == DialProgress::Failed)
            throw fail(progress.message);
        bool up = false;
        try {
            // The dialler may end a moment before the interface has its address.
            up = progress.state == DialProgress::Ended && backend_->Connected();
        } catch (const EDialError& error) {
            throw fail(error.Message());
        }
        if (up)
            return;
        if (clock.elapsed() >= Timeout)
            throw fail(QStringLiteral("no connection after %1 seconds").arg(Timeout / 1000));
    }
}
