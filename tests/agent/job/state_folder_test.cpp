// Where the agent keeps its files: beside the program, or in a state folder.

#include "job/StateFolder.h"

#include <gtest/gtest.h>

namespace {

TEST(StateFolder, ProgramFolderOrTheFirstStateFolderThatIsSet)
{
    const struct {
        const char* folder;
        bool writable;
        const char* state;   // $STATE_DIRECTORY; nullptr: unset
        const char* xdg;     // $XDG_STATE_HOME
        const char* chosen;
        const char* because; // in the reason
    } cases[] = {
        // A build tree or a private copy keeps its files with it.
        {"/home/ann/kolbrex/build/src/agent", true, "/var/lib/kolbrex", "/home/ann/.st", "/home/ann/kolbrex/build/src/agent",
         "beside the program"},
        {"/tmp/copy", true, nullptr, nullptr, "/tmp/copy", "beside the program"},
        // Installed: root may write there, but must not.
        {"/usr/bin", true, "/var/lib/kolbrex", nullptr, "/var/lib/kolbrex", "/usr/bin is a system folder"},
        {"/usr/local/bin", true, nullptr, "/home/ann/.st", "/home/ann/.st/kolbrex", "is a system folder"},
        {"/opt/kolbrex/bin", true, nullptr, nullptr, "/home/ann/.local/state/kolbrex", "is a system folder"},
        {"/usrx/bin", true, nullptr, nullptr, "/usrx/bin", "beside the program"},
        // A copy the user may not write.
        {"/srv/tools", false, "/var/lib/kolbrex:/var/lib/other", nullptr, "/var/lib/kolbrex", "/srv/tools is not writable"},
        {"/srv/tools", false, nullptr, "/home/ann/.st", "/home/ann/.st/kolbrex", "$XDG_STATE_HOME"},
        // Relative values of XDG_STATE_HOME are to be ignored; an empty one is unset.
        {"/srv/tools", false, "", "state", "/home/ann/.local/state/kolbrex", "~/.local/state/kolbrex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " -> " + c.chosen);
        QProcessEnvironment env;
        env.insert("HOME", "/home/ann");
        if (c.state)
            env.insert("STATE_DIRECTORY", c.state);
        if (c.xdg)
            env.insert("XDG_STATE_HOME", c.xdg);
        const TStateFolder chosen = ChooseStateFolder(c.folder, c.writable, env);
        EXPECT_EQ(chosen.Path, QString(c.chosen));
        EXPECT_TRUE(chosen.Reason.contains(c.because)) << chosen.Reason.toStdString();
    }
}

} // namespace
