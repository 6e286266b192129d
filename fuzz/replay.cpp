// A fuzz target's inputs run through it once, for the builds without
// libFuzzer: each argument a file, or a directory whose files are read (not
// its subdirectories). Ends with status 1 when an argument cannot be read;
// a target that finds a fault aborts.
#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

bool run_file(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    std::vector<std::uint8_t> input;
    std::uint8_t buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        input.insert(input.end(), buf, buf + n);
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    if (!ok) {
        std::fprintf(stderr, "%s: read error\n", path.c_str());
        return false;
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return true;
}

// The files of a directory, or the path itself when it is not one.
bool run_path(const std::string &path, unsigned *count)
{
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        ++*count;
        return run_file(path);
    }
    bool ok = true;
    // cppcheck-suppress readdirCalled ; one thread
    while (const dirent *e = readdir(dir)) {
        if (e->d_type == DT_DIR)
            continue;
        ++*count;
        ok = run_file(path + "/" + e->d_name) && ok;
    }
    closedir(dir);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    bool ok = true;
    unsigned count = 0;
    for (int i = 1; i < argc; ++i)
        ok = run_path(argv[i], &count) && ok;
    std::printf("%u inputs run\n", count);
    return ok && count > 0 ? 0 : 1;
}
