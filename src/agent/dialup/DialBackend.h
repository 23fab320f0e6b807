#pragma once
// What the dial-up component needs from the system: the phone book, the
// connected query, and an asynchronous dial that it polls.

#include <QString>
#include <QStringList>
#include <SockErrors.h>

// A failure of the dial-up component or of the system under it; the transfer
// loop logs its message as a failed attempt.
class EDialError : public Exception
{
public:
    using Exception::Exception;
};

// Where a dial started by StartDial stands.
struct DialProgress
{
    enum State { Running, Ended, Failed };
    State state = Running;
    QString message; // why it failed
};

class DialBackend
{
public:
    virtual ~DialBackend() = default;

    // Names of the dial-up entries the system knows.
    virtual QStringList PhoneBook() = 0;
    // True while a point-to-point interface with an IPv4 address is up.
    // Throws EDialError when the system cannot be asked.
    virtual bool Connected() = 0;
    // Starts dialling the entry and returns at once. An empty user name keeps
    // the entry's own. Throws EDialError when the dial cannot be started.
    virtual void StartDial(const QString& entry, const QString& user, const QString& password) = 0;
    // Asks how the dial started last goes; Ended means the dialler finished
    // without error, which is not yet the same as connected.
    virtual DialProgress PollDial() = 0;
    // Gives up the dial in progress, if any.
    virtual void CancelDial() = 0;
};
