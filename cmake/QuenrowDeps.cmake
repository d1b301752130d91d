# Packages found once for the whole tree (imported targets are visible everywhere from here).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(SDL2 REQUIRED CONFIG)
find_package(zydis REQUIRED CONFIG)
find_package(Boost REQUIRED)
