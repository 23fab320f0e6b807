#include "ResumeChoice.h"

qint64 ResumeOffset(const TResumeCase& Case)
{
    if (!Case.OwnBytes || Case.Whole || Case.Received <= 0 || (Case.Size && Case.Received > *Case.Size))
        return 0;
    return Case.Received;
}
