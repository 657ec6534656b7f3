# These files' rig defines JSON_COMPARE as the other files' rig does, so each
# is compiled on its own rather than in the folder's single file.
set_source_files_properties(
  ${dir}/installed_program_test.cpp
  ${dir}/real_archive_test.cpp
  ${dir}/real_bridge_test.cpp
  ${dir}/real_usage_test.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
