# Run by cmake --install: lays out data/codex-runtime from the pinned engine
# that scripts/setup fetched, with package.json listing every file's size and
# SHA-256, computed from the installed copies. The folder holds the manifest
# and these files only; anything left from an earlier install goes first.
#
# Expects ZELVORA_ENGINE_DIR (the engine's platform folder of its npm package)
# and ZELVORA_ENGINE_ARCHITECTURE.

set(runtime "${CMAKE_INSTALL_PREFIX}/data/codex-runtime")
set(runtime_on_disk "$ENV{DESTDIR}${runtime}")

# package path = path in the engine's platform folder. The sandbox helper
# stays in codex-resources beside the program, where the engine looks for it.
set(engine_files
  "codex=bin/codex"
  "codex-code-mode-host=bin/codex-code-mode-host"
  "rg=codex-path/rg"
  "codex-resources/bwrap=codex-resources/bwrap")

file(REMOVE_RECURSE "${runtime_on_disk}")
set(missing "")
foreach(pair IN LISTS engine_files)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 1 source)
  if(NOT EXISTS "${ZELVORA_ENGINE_DIR}/${source}")
    list(APPEND missing "${source}")
  endif()
endforeach()
if(missing)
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
  file(INSTALL DESTINATION "${destination}" TYPE PROGRAM FILES "${ZELVORA_ENGINE_DIR}/${source}" RENAME "${leaf}")
  file(SHA256 "${runtime_on_disk}/${name}" digest)
  file(SIZE "${runtime_on_disk}/${name}" size)
  list(APPEND entries "    \"${name}\": {\"sha256\": \"${digest}\", \"size\": ${size}, \"executable\": true}")
endforeach()
list(JOIN entries ",\n" files)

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
