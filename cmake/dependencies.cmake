# Every third-party library the program uses. Each subsystem links only the
# ones it calls itself (its folder's CMakeLists.txt), so a test executable
# carries no library its subsystem does not need.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.74.0 EXACT REQUIRED COMPONENTS system)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(EXPAT REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(LibtorrentRasterbar REQUIRED)
# FFmpeg's headers only: its libraries pull in over a hundred codec libraries,
# so they are loaded at run time where they are needed, never at start-up.
pkg_check_modules(FFMPEG REQUIRED libavformat libavcodec libavutil)
add_library(tulvo_ffmpeg_headers INTERFACE)
target_include_directories(tulvo_ffmpeg_headers INTERFACE ${FFMPEG_INCLUDE_DIRS})
