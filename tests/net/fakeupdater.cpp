// Stands in for the updater program: records its arguments, one a line, in
// "updater.args" beside itself, then ends.
#include <cstdio>
#include <limits.h>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0)
        return 2;
    std::string dir(buf, size_t(n));
    dir.erase(dir.rfind('/'));
    const std::string tmp = dir + "/updater.args.tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return 3;
    for (int i = 1; i < argc; ++i)
        std::fprintf(f, "%s\n", argv[i]);
    std::fclose(f);
    return std::rename(tmp.c_str(), (dir + "/updater.args").c_str()) == 0 ? 0 : 4;
}
