# Run by cmake --install: lays out data/codex-runtime from the pinned engine
# that scripts/setup fetched, with package.json listing every file's size and
# SHA-256, computed from the installed copies. The folder holds the manifest
# and these files only; anything left from an earlier install goes first.
# An installed package that already matches the pinned engine (the same file
# set, version, sizes and file times as the engine's files) is kept as it is,
# so a repeated install neither copies nor hashes again.
#
# Expects ZELVORA_ENGINE_DIR (the engine's platform folder of its npm package)
# and ZELVORA_ENGINE_ARCHITECTURE.

set(runtime "${CMAKE_INSTALL_PREFIX}/data/codex-runtime")
set(runtime_on_disk "$ENV{DESTDIR}${runtime}")
# A relative prefix names a folder under the working folder, as the install
# itself reads it; the checks below need the full path.
if(NOT IS_ABSOLUTE "${runtime_on_disk}")
  execute_process(COMMAND pwd OUTPUT_VARIABLE working OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(runtime_on_disk "${working}/${runtime_on_disk}")
endif()

# package path = path in the engine's platform folder. The sandbox helper
# stays in codex-resources beside the program, where the engine looks for it.
set(engine_files
  "codex=bin/codex"
  "codex-code-mode-host=bin/codex-code-mode-host"
  "rg=codex-path/rg"
  "codex-resources/bwrap=codex-resources/bwrap")

set(missing "")
foreach(pair IN LISTS engine_files)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 1 source)
  if(NOT EXISTS "${ZELVORA_ENGINE_DIR}/${source}")
    list(APPEND missing "${source}")
  endif()
endforeach()
if(missing)
  file(REMOVE_RECURSE "${runtime_on_disk}")
  message(WARNING "No engine package installed: ${ZELVORA_ENGINE_DIR} lacks ${missing}. "
                  "Run scripts/setup to fetch the pinned engine.")
  return()
endif()

set(version "")
if(EXISTS "${ZELVORA_ENGINE_DIR}/codex-package.json")
  file(READ "${ZELVORA_ENGINE_DIR}/codex-package.json" engine_manifest)
  string(JSON version ERROR_VARIABLE version_error GET "${engine_manifest}" version)
  if(version_error)
    set(version "")
  endif()
endif()
if(NOT version MATCHES "^[0-9A-Za-z.+-]+$")
  message(FATAL_ERROR "The engine in ${ZELVORA_ENGINE_DIR} names no plain version in codex-package.json")
endif()

# The installed manifest's entry of each file when the installed package is
# this engine's, else nothing.
function(installed_entries result)
  set(${result} "" PARENT_SCOPE)
  if(NOT EXISTS "${runtime_on_disk}/package.json")
    return()
  endif()
  file(READ "${runtime_on_disk}/package.json" installed)
  string(JSON installed_version ERROR_VARIABLE error GET "${installed}" version)
  if(error OR NOT installed_version STREQUAL version)
    return()
  endif()
  string(JSON installed_architecture ERROR_VARIABLE error GET "${installed}" architecture)
  if(error OR NOT installed_architecture STREQUAL ZELVORA_ENGINE_ARCHITECTURE)
    return()
  endif()
  string(JSON count ERROR_VARIABLE error LENGTH "${installed}" files)
  list(LENGTH engine_files expected_count)
  if(error OR NOT count EQUAL expected_count)
    return()
  endif()
  set(kept "")
  foreach(pair IN LISTS engine_files)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 source)
    set(target "${runtime_on_disk}/${name}")
    string(JSON digest ERROR_VARIABLE error GET "${installed}" files "${name}" sha256)
    if(error OR NOT digest MATCHES "^[0-9a-f]+$" OR NOT EXISTS "${target}" OR IS_SYMLINK "${target}")
      return()
    endif()
    string(JSON listed_size ERROR_VARIABLE error GET "${installed}" files "${name}" size)
    file(SIZE "${target}" size)
    file(SIZE "${ZELVORA_ENGINE_DIR}/${source}" source_size)
    # The install copies a file's time to the second.
    file(TIMESTAMP "${target}" time "%s" UTC)
    file(TIMESTAMP "${ZELVORA_ENGINE_DIR}/${source}" source_time "%s" UTC)
    if(error OR NOT listed_size EQUAL size OR NOT size EQUAL source_size OR NOT time STREQUAL source_time)
      return()
    endif()
    list(APPEND kept "    \"${name}\": {\"sha256\": \"${digest}\", \"size\": ${size}, \"executable\": true}")
  endforeach()
  # Nothing else in the folder: a stray file would not be in the manifest.
  file(GLOB_RECURSE present LIST_DIRECTORIES false RELATIVE "${runtime_on_disk}" "${runtime_on_disk}/*")
  list(LENGTH present present_count)
  math(EXPR expected_present "${expected_count} + 1")
  if(NOT present_count EQUAL expected_present)
    return()
  endif()
  set(${result} "${kept}" PARENT_SCOPE)
endfunction()

installed_entries(kept_entries)
if(NOT kept_entries)
  file(REMOVE_RECURSE "${runtime_on_disk}")
endif()

set(entries "")
foreach(pair IN LISTS engine_files)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 name)
  list(GET pair 1 source)
  get_filename_component(folder "${name}" DIRECTORY)
  get_filename_component(leaf "${name}" NAME)
  if(folder STREQUAL "")
    set(destination "${runtime}")
  else()
    set(destination "${runtime}/${folder}")
  endif()
  if(kept_entries)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${runtime}/${name}")
  else()
    file(INSTALL DESTINATION "${destination}" TYPE PROGRAM FILES "${ZELVORA_ENGINE_DIR}/${source}" RENAME "${leaf}")
    file(SHA256 "${runtime_on_disk}/${name}" digest)
    file(SIZE "${runtime_on_disk}/${name}" size)
    list(APPEND entries "    \"${name}\": {\"sha256\": \"${digest}\", \"size\": ${size}, \"executable\": true}")
  endif()
endforeach()
if(kept_entries)
  set(entries "${kept_entries}")
endif()
list(JOIN entries ",\n" files)

if(kept_entries)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${runtime}/package.json")
  message(STATUS "Engine package ${version}, already installed: ${runtime}")
  return()
endif()
file(WRITE "${runtime_on_disk}/package.json"
"{
  \"schema\": 1,
  \"kind\": \"pellicor-codex-runtime\",
  \"platform\": \"linux\",
  \"architecture\": \"${ZELVORA_ENGINE_ARCHITECTURE}\",
  \"entrypoint\": \"codex\",
  \"version\": \"${version}\",
  \"files\": {
${files}
  }
}
")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${runtime}/package.json")
message(STATUS "Engine package ${version}: ${runtime}")
