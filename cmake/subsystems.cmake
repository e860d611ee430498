# One static library per subsystem folder under src/. The subsystems call each
# other both ways (the engine makes HTTP tasks, HTTP tasks report to the
# engine), so everything that links them takes them as one rescanned group.

# Heavy headers precompiled per subsystem; a folder lists only what it uses.
set(TULVO_PCH_COMMON <string> <string_view> <vector> <map> <memory> <functional> <optional>
    <chrono> <cstdint> <fmt/format.h>)
set(TULVO_PCH_core   <spdlog/spdlog.h>)
set(TULVO_PCH_engine <spdlog/spdlog.h> <nlohmann/json.hpp> <boost/asio/io_context.hpp>)
set(TULVO_PCH_http   <spdlog/spdlog.h> <nlohmann/json.hpp> <boost/asio/io_context.hpp> <curl/curl.h>)
set(TULVO_PCH_rpc    <utility> <nlohmann/json.hpp> <boost/asio.hpp> <boost/beast.hpp>)
set(TULVO_PCH_bt     <nlohmann/json.hpp> <libtorrent/session.hpp>)
set(TULVO_PCH_ed2k   <utility> <boost/asio.hpp>)
set(TULVO_PCH_net    <utility> <boost/asio.hpp>)
set(TULVO_PCH_media  <nlohmann/json.hpp>)

set(TULVO_SUBSYSTEMS core engine http rpc bt ed2k net media)
set(TULVO_LIBRARIES)
foreach(sub IN LISTS TULVO_SUBSYSTEMS)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${sub}/*.cpp)
  if(NOT sources)
    continue()
  endif()
  add_library(tulvo_${sub} STATIC ${sources})
  target_include_directories(tulvo_${sub} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tulvo_${sub} PUBLIC tulvo_deps)
  target_precompile_headers(tulvo_${sub} PRIVATE ${TULVO_PCH_COMMON} ${TULVO_PCH_${sub}})
  list(APPEND TULVO_LIBRARIES tulvo_${sub})
endforeach()

add_library(tulvo INTERFACE)
list(JOIN TULVO_LIBRARIES "," tulvo_group)
target_link_libraries(tulvo INTERFACE "$<LINK_GROUP:RESCAN,${tulvo_group}>" tulvo_deps)
target_include_directories(tulvo INTERFACE ${CMAKE_SOURCE_DIR}/src)
