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

# SQLite and expat from their static archives (the same -dev packages ship
# them): each is a library fewer to map at start-up, and SQLite's calls to
# itself (some 1,500 bound by the loader) become plain calls. The sanitizer
# builds keep the shared ones, where start-up does not matter.
if(NOT TULVEX_SANITIZE)
  find_library(TULVEX_SQLITE_ARCHIVE NAMES libsqlite3.a)
  find_library(TULVEX_EXPAT_ARCHIVE NAMES libexpat.a)
  if(TULVEX_SQLITE_ARCHIVE AND TULVEX_EXPAT_ARCHIVE)
    set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_LOCATION ${TULVEX_SQLITE_ARCHIVE}
                          INTERFACE_LINK_LIBRARIES "Threads::Threads;m;${CMAKE_DL_LIBS}")
    set_target_properties(EXPAT::EXPAT PROPERTIES IMPORTED_LOCATION ${TULVEX_EXPAT_ARCHIVE})
  endif()
endif()
