#pragma once
// The dial-up component: an entry of the phone book, its user name and
// password, a connected query and a blocking dial.

#include "DialBackend.h"

#include <QString>
#include <functional>
#include <memory>
#include <mutex>

class TDialUp
{
public:
    // Without a back end the component uses NetworkManager (NmcliDialBackend).
    explicit TDialUp(std::unique_ptr<DialBackend> backend = {});
    ~TDialUp();

    // Takes only a name the phone book holds. When the phone book has entries
    // but not this one, ShowMessage gets "Wrong Dial-up setting: "<name>" does
    // not exists!"; whenever the name is not taken the entry name is empty.
    void SetEntryName(const QString& name);
    const QString& EntryName() const { return entryName_; }

    QString UserName;
    QString Password; // never logged or put on a command line

    // True while any dial-up connection with an IPv4 address is up, whatever
    // its entry. Throws EDialError when the system cannot be asked.
    bool Connected();

    // Dials the entry and waits, polling every PollInterval ms and keeping
    // the event loop running, until the connection is up. Returns at once
    // without an entry name. Throws EDialError when the dial fails, when
    // Timeout ms pass, or when the application terminates meanwhile.
    void Dial();

    int PollInterval = 500;
    int Timeout = 120000;

    // Shows a modal message to the user (the agent routes it to a message box,
    // or to standard error when headless); an empty one is skipped.
    std::function<void(const QString&)> ShowMessage;

    // Sessions on threads of their own share the component: each holds the
    // lock from naming the entry to the end of its dial.
    std::mutex Lock;

private:
    std::unique_ptr<DialBackend> backend_;
    QString entryName_;
};
