# An outside shared library, not a program: built as libpellicor_asr.so in
# the stand-ins' folder, with nothing of ours linked in.
find_package(Threads REQUIRED)
add_library(peer_${name} SHARED ${sources})
set_target_properties(peer_${name} PROPERTIES OUTPUT_NAME pellicor_asr
  LIBRARY_OUTPUT_DIRECTORY ${ZELVORA_PEERS_DIR}
  CXX_VISIBILITY_PRESET hidden)
target_link_libraries(peer_${name} PRIVATE Threads::Threads)
