/*
 * Replaces the running process with a program from the same folder, and gathers what a finished
 * run has to say into one text for standard error.
 */
#include "ProgramEnd.h"

#include "CommandLine.h"

#include <ByteText.h>

#include <cstdio>
#include <string>
#include <unistd.h>

void RunProgramBeside(const char* Name, char** Arguments)
{
    char self[4096];
    // readlink adds no terminating zero, so the string is built from the length it returns.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return;
    std::string path(self, std::size_t(length));
    // Keeps the folder with its slash: "/opt/k/kolbrex" becomes "/opt/k/" plus Name.
    path = path.substr(0, path.rfind('/') + 1) + Name;
    ::execv(path.c_str(), Arguments);
}

void ReportEnd(const TJobRun& Run)
{
    QString text;
    if (!Run.Summary().isEmpty() && ::isatty(STDERR_FILENO))
        text += QStringLiteral("kolbrex: ") + Run.Summary() + u'\n';
    if (!Run.ReportFailure().isEmpty())
        text += QStringLiteral("kolbrex: ") + Run.ReportFailure() + u'\n';
    if (Run.ExitStatus() != TJobRun::JobDone)
        text += QStringLiteral("kolbrex: %1; log: %2\n").arg(OneLine(Run.Failure()), Run.LogPath());
    if (Run.ExitStatus() == TJobRun::NoJob)
        text += UsageText();
    std::fputs(TextToBytes(text).constData(), stderr);
    std::fflush(stderr);
}
