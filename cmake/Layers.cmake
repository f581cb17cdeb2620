# Our own code builds with warnings as errors; third-party headers come in as SYSTEM.
# GCC 12 reports -Wrestrict falsely on short std::string operations (GCC bug 105329).
set(QV_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers -Wno-restrict)

# qv_add_layer(<target> <dir> [RECURSE] DEPS ...): a static library of every .cpp in <dir>
# (and its subfolders with RECURSE).
function(qv_add_layer target dir)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  endif()
  if(NOT srcs)
    set(srcs ${CMAKE_BINARY_DIR}/qv_empty.cpp)
    if(NOT EXISTS ${srcs})
      file(WRITE ${srcs} "// placeholder for a layer with no sources yet\n")
    endif()
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  target_compile_options(${target} PRIVATE ${QV_WARNINGS})
endfunction()
