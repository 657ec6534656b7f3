# These files name their helpers as another file of the folder does, so
# each is compiled on its own rather than in the folder's single file.
set_source_files_properties(
  ${dir}/startup_test.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
