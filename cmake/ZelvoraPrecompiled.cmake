# One precompiled set of toolkit headers for the libraries, and one for the
# programs: GCC refuses a set made with -fPIC in a -fPIE compile, so the
# programs share a set built by an object library compiled as they are.

set(ZELVORA_PCH_HEADER ${CMAKE_SOURCE_DIR}/cmake/precompiled.h)

function(zelvora_precompile_library target)
  target_precompile_headers(${target} PRIVATE ${ZELVORA_PCH_HEADER})
endfunction()

function(zelvora_reuse_library_pch target)
  target_precompile_headers(${target} REUSE_FROM quillon_core)
endfunction()

function(zelvora_add_program_pch)
  file(WRITE ${CMAKE_BINARY_DIR}/zelvora_program_pch.cpp "// Builds the programs' precompiled headers.\n")
  add_library(zelvora_program_pch OBJECT ${CMAKE_BINARY_DIR}/zelvora_program_pch.cpp)
  set_target_properties(zelvora_program_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF AUTOMOC OFF)
  target_compile_options(zelvora_program_pch PRIVATE -fPIE)
  target_link_libraries(zelvora_program_pch PRIVATE quillon_core)
  target_precompile_headers(zelvora_program_pch PRIVATE ${ZELVORA_PCH_HEADER})
endfunction()

function(zelvora_reuse_program_pch target)
  target_precompile_headers(${target} REUSE_FROM zelvora_program_pch)
endfunction()
