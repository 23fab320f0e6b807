#pragma once
// What others than a file's owner may do with it, from its mode and its
// access ACL (the value of the system.posix_acl_access attribute; empty
// when it has none). Where an ACL stands, the mode's group bits are the
// ACL's mask and name no group: the ACL's own entries decide. An entry for
// the user the agent runs as (Self) grants no one else anything, as
// systemd's credentials are handed to a service's user.

#include <QByteArray>

#include <sys/types.h>

// Bits as a mode's "others" triple: 4 read, 2 write, 1 execute.
int OthersAccess(mode_t Mode, uid_t Owner, uid_t Self, const QByteArray& Acl);
