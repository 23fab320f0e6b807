#include "ConnectFailure.h"

#include <RemoteRefusal.h>
#include <SockErrors.h>

bool MayMendByRetry(const std::exception& Failure)
{
    if (const auto* Refusal = dynamic_cast<const ERemoteRefusal*>(&Failure))
        return Refusal->ForNow();
    if (dynamic_cast<const EHostNotFound*>(&Failure) || dynamic_cast<const ETlsTrustError*>(&Failure))
        return false;
    return dynamic_cast<const ESockError*>(&Failure) != nullptr;
}
