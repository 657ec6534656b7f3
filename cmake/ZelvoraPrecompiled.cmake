# Precompiled headers: one list of headers (precompiled.h), built as a set
# for each kind of target, because GCC takes a set only in files compiled
# with the flags it was made with: the libraries, the programs and the tests,
# each of the logic and of the screens.

#
# The sets name the headers of precompiled.h one by one, as <header>: a set
# that included precompiled.h by its absolute path would differ in every
# clone, and so would every object compiled with it, for the compiler cache.
# The headers after "#ifdef QT_WIDGETS_LIB" go into the screens' sets only
# (the logic's cannot read them), those after "#ifdef QT_TESTLIB_LIB" into the
# tests' only.

set(ZELVORA_PCH_HEADER ${CMAKE_SOURCE_DIR}/cmake/precompiled.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZELVORA_PCH_HEADER})
file(STRINGS ${ZELVORA_PCH_HEADER} zelvora_pch_lines REGEX "^#(include <|ifdef QT_(WIDGETS|TESTLIB)_LIB)")
set(ZELVORA_PCH_HEADERS "")
set(ZELVORA_PCH_UI_HEADERS "")
set(ZELVORA_PCH_TEST_HEADERS "")
set(zelvora_pch_list ZELVORA_PCH_HEADERS)
foreach(line ${zelvora_pch_lines})
  if(line MATCHES "^#ifdef QT_WIDGETS_LIB")
    set(zelvora_pch_list ZELVORA_PCH_UI_HEADERS)
  elseif(line MATCHES "^#ifdef")
    set(zelvora_pch_list ZELVORA_PCH_TEST_HEADERS)
  else()
    string(REGEX REPLACE "^#include (<[^>]+>).*" "\\1" header "${line}")
    list(APPEND ${zelvora_pch_list} "${header}")
  endif()
endforeach()

# zelvora_precompile(target [UI]): UI adds the screens' headers.
function(zelvora_precompile target)
  if("UI" IN_LIST ARGN)
    target_precompile_headers(${target} PRIVATE ${ZELVORA_PCH_HEADERS} ${ZELVORA_PCH_UI_HEADERS})
  else()
    target_precompile_headers(${target} PRIVATE ${ZELVORA_PCH_HEADERS})
  endif()
endfunction()

function(zelvora_reuse_pch target from)
  target_precompile_headers(${target} REUSE_FROM ${from})
endfunction()

# An object library with no code of its own that builds a set compiled as the
# programs linking `library` are (UI: with the screens' headers).
function(zelvora_add_pch_builder name library)
  set(source ${CMAKE_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Builds a precompiled header set.\n")
  endif()
  add_library(${name} OBJECT ${source})
  # Object libraries get -fPIC where programs get -fPIE.
  set_target_properties(${name} PROPERTIES AUTOMOC OFF POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE -fPIE)
  target_link_libraries(${name} PRIVATE ${library})
  zelvora_precompile(${name} ${ARGN})
endfunction()
