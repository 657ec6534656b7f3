# With split debug info gcc still writes its name indexes
# (.debug_gnu_pubnames, .debug_gnu_pubtypes) into every linked program: four
# fifths of a test program's size, copied once per program. gdb finds the
# names in the .dwo files without them.
function(zelvora_slim_debug_info)
  if(NOT ZELVORA_SPLIT_DEBUG)
    return()
  endif()
  get_property(targets DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} --remove-section=.debug_gnu_pubnames --remove-section=.debug_gnu_pubtypes
                $<TARGET_FILE:${target}>
        VERBATIM)
    endif()
  endforeach()
endfunction()
