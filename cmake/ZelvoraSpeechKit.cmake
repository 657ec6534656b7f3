# The speech-recognition kit is not ours: a packager who ships one names the
# model file and the library here. The model's length and SHA-256 are pinned
# into the app from that file; without one the app reports a damaged kit.
set(ZELVORA_ASR_MODEL_FILE "" CACHE FILEPATH "The speech model shipped as assets/asr/ggml-base.bin")
set(ZELVORA_ASR_LIBRARY_FILE "" CACHE FILEPATH "The speech-recognition library shipped beside the program")

if(ZELVORA_ASR_MODEL_FILE)
  file(SIZE "${ZELVORA_ASR_MODEL_FILE}" zelvora_asr_model_bytes)
  file(SHA256 "${ZELVORA_ASR_MODEL_FILE}" zelvora_asr_model_sha256)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/quillon/native_asr.cpp PROPERTIES COMPILE_DEFINITIONS
    "ZELVORA_ASR_MODEL_BYTES=${zelvora_asr_model_bytes};ZELVORA_ASR_MODEL_SHA256=\"${zelvora_asr_model_sha256}\"")
  install(FILES "${ZELVORA_ASR_MODEL_FILE}" DESTINATION data/app_assets/assets/asr RENAME ggml-base.bin)
endif()
if(ZELVORA_ASR_LIBRARY_FILE)
  install(FILES "${ZELVORA_ASR_LIBRARY_FILE}" DESTINATION . RENAME libpellicor_asr.so)
endif()
