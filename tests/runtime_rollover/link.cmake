# These files name their helpers (or JSON_COMPARE) as another file of the
# folder does, so each is compiled on its own rather than in the folder's
# single file.
set_source_files_properties(
  ${dir}/rollover_rules_test.cpp
  ${dir}/rotation_test.cpp
  ${dir}/rollover_driver_test.cpp
  ${dir}/rotation_journal_kill_test.cpp
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
