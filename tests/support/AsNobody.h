#pragma once
// Root may write through read-only files and folders, so refusals are shown by
// running one test of the same binary again as the unprivileged user nobody.
// The parent test prepares what nobody may not touch and calls
// RunTestAsNobody; the child test, seeing NobodyChildArgument, does the work
// and its own checks.

#include <QString>

namespace kolbrex::test {

// Switching to nobody needs root.
bool CanRunAsNobody();

// What the parent handed to the child; empty outside a child run.
QString NobodyChildArgument();

// Runs the test "Suite.Name" as nobody with Argument, and fails the calling
// test unless it ran and passed there. Skips the calling test when nobody
// cannot reach this binary (a closed folder above it); the caller then
// returns when IsSkipped().
void RunTestAsNobody(const QString& Test, const QString& Argument = QStringLiteral("1"));

} // namespace kolbrex::test
