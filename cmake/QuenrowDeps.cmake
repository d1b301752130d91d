# Packages found once for the whole tree (imported targets are visible everywhere from here).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(SDL2 REQUIRED CONFIG)
# FFmpeg's native ATRAC9 decoder behind the audio-decode jobs.
pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
# The image codecs: stb_image and stb_image_write, built by Debian as one library.
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
# Video playback: demultiplexing, decoding and conversion of the game's movies.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale libswresample)
find_package(zydis REQUIRED CONFIG)
find_package(Boost REQUIRED)
find_package(absl REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# The server protocol's messages: protoc at build time, the lite runtime at run time.
find_package(Protobuf 3.21 REQUIRED)
find_package(Vulkan REQUIRED)
find_path(SPIRV_GRAMMAR_DIR spirv.core.grammar.json PATHS /usr/include/spirv/unified1 REQUIRED)
find_program(SPIRV_VAL spirv-val REQUIRED)
find_program(SPIRV_AS spirv-as REQUIRED)
find_program(SPIRV_DIS spirv-dis REQUIRED)
