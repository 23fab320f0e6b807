#pragma once
// The application exception hook: an exception that reaches the event loop
// is dropped without a trace and the loop goes on.

#include <QEvent>
#include <QObject>

template <class TApplication>
class TExceptionHook : public TApplication
{
public:
    using TApplication::TApplication;

    bool notify(QObject* Receiver, QEvent* Event) override
    {
        try {
            return TApplication::notify(Receiver, Event);
        } catch (...) {
            return false;
        }
    }
};
