# One static library per folder under src/, in layers that call downward only:
#
#   core <- engine <- fetch <- protocols (http, bt, ed2k, media) <- rpc <- app
#
# (net, the UPnP port mapper, needs only core; ed2k uses it.)
#
# Each folder declares itself in its own CMakeLists.txt:
#
#   tulvo_subsystem(ed2k                     # the folder, the library tulvo_ed2k
#     USES engine net                        # the tulvo libraries below it that it calls
#     LIBS OpenSSL::Crypto ZLIB::ZLIB        # the third-party libraries it calls itself
#     PCH <boost/asio.hpp>                   # heavy headers most of its sources include
#     EXCLUDE main.cpp)                      # sources that are not part of the library
#
# A library links what it USES (and, through them, what they use) and
# nothing above it. It also sees only their headers: each library has a tree
# of its own in the build tree, <build>/layers/<name>/<name>/..., with one
# link per file of src/<name>. That tree's top is the library's include root,
# so `#include "engine/task.h"` resolves in the engine and in what uses it and
# an include that reaches up or sideways fails to compile; and the library's
# sources are compiled from it, so a relative include that climbs out of the
# folder ("../http/metalink.h") looks beside the folder's links, where there
# is nothing, instead of beside src/<name> (compiler messages and debug
# information therefore name the links, each of which leads to its file in
# src/). scripts/check-includes names such includes before the build. The same PCH list goes into the folder's test
# executable. A new subsystem is a folder with such a file, picked up here,
# plus one registration line in src/app.

set(TULVO_PCH_COMMON <string> <string_view> <vector> <map> <memory> <functional> <optional>
    <chrono> <cstdint> <fmt/format.h>)

set_property(GLOBAL PROPERTY TULVO_SUBSYSTEMS "")

# Links every file of src/<name> into <root>/<name>, keeping sub-folders;
# sets `sources` in the caller to the linked .cpp files but the excluded ones.
# The links are files, never a link to the folder: the system resolves ".."
# after a folder link from the folder it points to, which is src/.
function(tulvo_link_folder name root exclude)
  set(folder ${CMAKE_SOURCE_DIR}/src/${name})
  file(GLOB_RECURSE files RELATIVE ${folder} CONFIGURE_DEPENDS ${folder}/*)
  set(linked)
  foreach(file IN LISTS files)
    set(link ${root}/${name}/${file})
    get_filename_component(dir ${link} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${folder}/${file} ${link} SYMBOLIC)
    if(file MATCHES "\\.cpp$" AND NOT file IN_LIST exclude)
      list(APPEND linked ${link})
    endif()
  endforeach()
  set(sources ${linked} PARENT_SCOPE)
endfunction()

function(tulvo_subsystem name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "USES;LIBS;PCH;EXCLUDE")
  # A tree of its own, apart from the single folder link earlier builds
  # made under include/, which would lead these links into src/.
  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  tulvo_link_folder(${name} ${root} "${arg_EXCLUDE}")
  # The folder as its library compiles it, for sources outside the library
  # (the program's main).
  set(TULVO_FOLDER ${root}/${name} PARENT_SCOPE)
  if(NOT sources)
    return()
  endif()
  add_library(tulvo_${name} STATIC ${sources})
  target_include_directories(tulvo_${name} PUBLIC ${root})
  set(below)
  foreach(use IN LISTS arg_USES)
    list(APPEND below tulvo_${use})
  endforeach()
  target_link_libraries(tulvo_${name} PUBLIC ${below} ${arg_LIBS})
  target_precompile_headers(tulvo_${name} PRIVATE ${TULVO_PCH_COMMON} ${arg_PCH})
  set_property(GLOBAL APPEND PROPERTY TULVO_SUBSYSTEMS ${name})
  set_property(GLOBAL PROPERTY TULVO_PCH_${name} ${arg_PCH})
endfunction()

# Every folder with sources must say what it links; a folder without its
# CMakeLists.txt would otherwise be left out of the build without a word.
file(GLOB folders LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*)
foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY ${folder})
    continue()
  endif()
  if(EXISTS ${folder}/CMakeLists.txt)
    add_subdirectory(${folder})
  else()
    file(GLOB_RECURSE stray CONFIGURE_DEPENDS ${folder}/*.cpp)
    if(stray)
      message(FATAL_ERROR "${folder} has sources but no CMakeLists.txt: declare it with "
                          "tulvo_subsystem() (see cmake/subsystems.cmake)")
    endif()
  endif()
endforeach()
