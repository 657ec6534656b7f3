# The AMT program's own library, and the program itself, which the tests run.
target_link_libraries(test_${name} PRIVATE brisolt_core)
add_dependencies(test_${name} brisolt)
