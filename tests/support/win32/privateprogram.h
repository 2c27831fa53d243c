#pragma once

// Runs this test program again from a folder of its own, so that the
// program folder (QCoreApplication::applicationDirPath) belongs to the test:
// files put beside "the program" do not meet another test's.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace kelmtest {

// -1 in the copy, which goes on with the tests; elsewhere the copy's exit
// status, after the folder is gone.
inline int runFromPrivateFolder(char** argv)
{
    if (std::getenv("KELM_PRIVATE_PROGRAM"))
        return -1;
    namespace fs = std::filesystem;
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    std::string pattern = (fs::temp_directory_path() / "programXXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return 1;
    const fs::path folder(pattern);
    const fs::path copy = folder / exe.filename();
    std::error_code ec;
    fs::create_hard_link(exe, copy, ec);
    if (ec)
        fs::copy_file(exe, copy, ec);
    if (ec)
        return 1;
    setenv("KELM_PRIVATE_PROGRAM", folder.c_str(), 1);
    // Our libraries stay where the program was built: the copy finds them
    // there, not in its own folder.
    const char* const paths = std::getenv("LD_LIBRARY_PATH");
    const std::string libraries =
        exe.parent_path().string() + (paths && *paths ? ":" + std::string(paths) : "");
    setenv("LD_LIBRARY_PATH", libraries.c_str(), 1);
    const pid_t child = fork();
    if (child == 0) {
        execv(copy.c_str(), argv);
        _exit(127);
    }
    int status = 1;
    waitpid(child, &status, 0);
    fs::remove_all(folder, ec);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace kelmtest
