# The starter's sequence is tested against a fake system; the built program
# is run too.
target_sources(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/launchers/kestrune.cpp)
set_source_files_properties(${CMAKE_SOURCE_DIR}/launchers/kestrune.cpp TARGET_DIRECTORY test_${name}
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
add_dependencies(test_${name} kestrune)
