# Sources compiled as one file share the template and inline work that each
# would otherwise repeat. The joined file names its parts relative to itself
# (CMake's own unity files name them absolutely), so a clone in another folder
# compiles the same text and hits the compiler cache.
# Files marked SKIP_UNITY_BUILD_INCLUSION stay apart.
function(zelvora_join_sources target name)
  set(text "// Generated: sources of ${target}, compiled as one.\n")
  set(joined "")
  foreach(source ${ARGN})
    get_source_file_property(apart ${source} SKIP_UNITY_BUILD_INCLUSION)
    if(apart)
      continue()
    endif()
    file(RELATIVE_PATH relative ${CMAKE_BINARY_DIR}/unity ${source})
    string(APPEND text "#include \"${relative}\"\n")
    list(APPEND joined ${source})
  endforeach()
  set(unity ${CMAKE_BINARY_DIR}/unity/${name}.cpp)
  file(CONFIGURE OUTPUT ${unity} CONTENT "${text}" @ONLY)
  # The parts stay in the target, so the moc still reads them.
  set_source_files_properties(${joined} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${unity})
  # In a joined file every part counts as a header, and gcc then warns
  # about each lambda that captures a type of its unnamed namespace.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# The groups of one of the app's two libraries (`groups`, a variable of
# cmake/core_unity_groups.cmake, made by scripts/unity-groups): sources in no
# group compile alone.
function(zelvora_join_core target groups)
  include(${CMAKE_SOURCE_DIR}/cmake/core_unity_groups.cmake)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/core_unity_groups.cmake)
  get_target_property(present ${target} SOURCES)
  set(index 0)
  foreach(group ${${groups}})
    string(REPLACE "," ";" members "${group}")
    set(parts "")
    foreach(member ${members})
      if(${CMAKE_SOURCE_DIR}/${member} IN_LIST present)
        list(APPEND parts ${CMAKE_SOURCE_DIR}/${member})
      endif()
    endforeach()
    list(LENGTH parts count)
    if(count GREATER 1)
      math(EXPR index "${index} + 1")
      zelvora_join_sources(${target} ${target}_${index} ${parts})
    endif()
  endforeach()
endfunction()
