# These files' rigs define helpers (JSON_COMPARE, failureOf) that the other
# files' rigs define too, so each is compiled on its own rather than in the
# folder's single file.
set_source_files_properties(
  ${dir}/installed_program_test.cpp
  ${dir}/real_archive_test.cpp
  ${dir}/real_bridge_test.cpp
  ${dir}/real_usage_test.cpp
  ${dir}/real_service_link_test.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# The marlevet launcher that runs the browser host stand-in.
add_dependencies(test_${name} marlevet)
