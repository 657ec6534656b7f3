# Sourced by scripts/run and scripts/try: builds what an installation holds
# (no test program) and installs only what changed. The studio builds in
# build/ and installs into build/dist, the console in build-console/ and
# build-console/dist, so that switching between the two rebuilds nothing.
#
#   build_installation OFF|ON [more targets...]   (ON: the console)
# sets installation_build to the build folder used.
build_installation() {
  local console="$1"
  shift
  installation_build=build
  [[ "$console" == ON ]] && installation_build=build-console
  if [[ -n "${ZELVORA_BUILD_DIR:-}" && "$console" == OFF ]]; then
    installation_build=$ZELVORA_BUILD_DIR
  fi
  # A configured build folder regenerates itself when a build file changes.
  if [[ ! -f "$installation_build/build.ninja" ]]; then
    cmake -S . -B "$installation_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELVORA_CONSOLE_BUILD="$console"
  elif ! grep -qx "ZELVORA_CONSOLE_BUILD:BOOL=$console" "$installation_build/CMakeCache.txt"; then
    cmake -S . -B "$installation_build" -DZELVORA_CONSOLE_BUILD="$console"
  fi
  cmake --build "$installation_build" --target deliverables "$@"
  cmake --install "$installation_build" --prefix "$installation_build/dist" >/dev/null
}
