// skv-marker OUT [ARGS...]: writes each argument on a line of its own, then a line
// "fds:" with the descriptors it found open at start (besides 0, 1 and 2), into OUT. The
// file appears complete at once (written aside, then renamed).
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    std::string fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            const int fd = std::atoi(e->d_name);
            if (fd > 2 && fd != own)
                fds += " " + std::to_string(fd);
        }
        ::closedir(dir);
    }
    const std::string out = argv[1];
    const std::string tmp = out + ".part";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f)
        return 1;
    for (int i = 2; i < argc; ++i)
        std::fprintf(f, "%s\n", argv[i]);
    std::fprintf(f, "fds:%s\n", fds.c_str());
    std::fclose(f);
    return std::rename(tmp.c_str(), out.c_str()) == 0 ? 0 : 1;
}
