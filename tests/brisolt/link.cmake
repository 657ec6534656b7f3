# The AMT program's own library, and the program itself, which the tests run.
target_link_libraries(test_${name} PRIVATE brisolt_core)
add_dependencies(test_${name} brisolt)
# The Qt plugin that a test plants beside a copy of brisolt.
add_library(brisolt_planted_tls MODULE ${CMAKE_SOURCE_DIR}/tests/brisolt/planted_plugin/planted_tls.cpp)
target_link_libraries(brisolt_planted_tls PRIVATE Qt6::Core)
set_target_properties(brisolt_planted_tls PROPERTIES OUTPUT_NAME planted_tls
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test_plants)
add_dependencies(test_${name} brisolt_planted_tls)
