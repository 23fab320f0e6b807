#pragma once
// Text that names a server's files goes to the log, the terminal, stderr and
// the report: a control character in it could forge a log line or drive the
// terminal (clear the screen, set the title). Each is shown escaped.

#include <QString>
#include <QStringView>

// Whether Text holds a control character: C0 but the tab, DEL or C1.
bool HasControls(QStringView Text);

// Text with each control character written out: "\n", "\r", else "\x1b"
// with its two hex digits. Everything else, a backslash too, stays.
QString EscapeControls(QStringView Text);
