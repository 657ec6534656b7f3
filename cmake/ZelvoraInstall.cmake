# build/dist mirrors an installation: the program, data/app.so beside it and
# the helper programs where the app looks for them.
option(ZELVORA_CONSOLE_BUILD "Install the console marker data/pult-client.flag" OFF)

# What an installation holds and nothing else: scripts/run builds this, not
# the test programs.
add_custom_target(deliverables)
foreach(program zelvora_network app kestrune tovrassel brisolt marlevet)
  if(TARGET ${program})
    add_dependencies(deliverables ${program})
  endif()
endforeach()

install(TARGETS zelvora_network RUNTIME DESTINATION .)
install(TARGETS app LIBRARY DESTINATION data)
foreach(program kestrune tovrassel)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION .)
  endif()
endforeach()
if(TARGET brisolt)
  install(TARGETS brisolt RUNTIME DESTINATION data/app_assets/assets/wake_runtime)
endif()
if(TARGET marlevet)
  install(TARGETS marlevet RUNTIME DESTINATION data/marlevet)
endif()
# Each Python launcher finds its zipped standard library beside itself.
if(ZELVORA_PYTHON_ARCHIVE_FILE)
  if(TARGET tovrassel)
    install(FILES "${ZELVORA_PYTHON_ARCHIVE_FILE}" DESTINATION .)
  endif()
  if(TARGET marlevet)
    install(FILES "${ZELVORA_PYTHON_ARCHIVE_FILE}" DESTINATION data/marlevet)
  endif()
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/launchers/runtime.json)
  install(FILES ${CMAKE_SOURCE_DIR}/launchers/runtime.json DESTINATION data/marlevet)
endif()
# The practice course's training files, in the folder its practice tab names.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/quillon/course_assets/practice/ DESTINATION "практикум")
# The owner runtime is not ours: a packager who ships it names the manifest
# that pins its digest, and it goes where the app reads its assets.
set(ZELVORA_OWNER_RUNTIME_MANIFEST "" CACHE FILEPATH "The owner runtime's manifest shipped as assets/owner_runtime/manifest.json")
if(ZELVORA_OWNER_RUNTIME_MANIFEST)
  install(FILES "${ZELVORA_OWNER_RUNTIME_MANIFEST}" DESTINATION data/app_assets/assets/owner_runtime RENAME manifest.json)
endif()
if(ZELVORA_CONSOLE_BUILD)
  install(CODE "file(WRITE \"\${CMAKE_INSTALL_PREFIX}/data/pult-client.flag\" \"\")")
else()
  install(CODE "file(REMOVE \"\${CMAKE_INSTALL_PREFIX}/data/pult-client.flag\")")
endif()

# The engine package, from the pinned engine that scripts/setup fetched.
set(ZELVORA_ENGINE_DIR
  "${CMAKE_SOURCE_DIR}/.deps/engine/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl"
  CACHE PATH "The engine's platform folder of its npm package, laid out as data/codex-runtime")
install(CODE "
  set(ZELVORA_ENGINE_DIR \"${ZELVORA_ENGINE_DIR}\")
  set(ZELVORA_ENGINE_ARCHITECTURE x64)
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_engine_runtime.cmake\")
")
