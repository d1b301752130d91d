// Prints the user-folder table as this process built it at its first use: one "<kind> <path>" line
// per kind, then the variable changed after that use and the user folder again.
#include <cstdio>
#include <cstdlib>

#include "common/path_util.h"

int main() {
    using Common::FS::PathType;
    for (int kind = 0; kind <= static_cast<int>(PathType::LicensesDir); ++kind) {
        std::printf("%d %s\n", kind, Common::FS::GetUserPathString(static_cast<PathType>(kind)).c_str());
    }
    setenv("KQ_GPU_USER_DIR", "/elsewhere", 1);
    std::printf("after %s\n", Common::FS::GetUserPathString(PathType::UserDir).c_str());
    return 0;
}
