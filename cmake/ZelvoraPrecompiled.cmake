# Precompiled headers: one set of headers (precompiled.h), built three times
# because GCC takes a set only in files compiled with the flags it was made
# with: once for the libraries, once for the programs, once for the tests.

set(ZELVORA_PCH_HEADER ${CMAKE_SOURCE_DIR}/cmake/precompiled.h)

function(zelvora_precompile target)
  target_precompile_headers(${target} PRIVATE ${ZELVORA_PCH_HEADER})
endfunction()

function(zelvora_reuse_pch target from)
  target_precompile_headers(${target} REUSE_FROM ${from})
endfunction()

# An object library with no code of its own that builds a set compiled as the
# programs linking `library` are.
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
  zelvora_precompile(${name})
endfunction()
