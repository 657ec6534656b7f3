# Fuzz targets: one per folder of tests/fuzz, each a <name>_fuzz.cpp that
# defines LLVMFuzzerTestOneInput, with its seed corpus in corpus/.
#
# -DZELVORA_FUZZ=ON (with clang): fuzz_<name> programs built with libFuzzer,
# address and undefined-behaviour sanitizers, and nothing else of the project.
# Ordinary build: fuzz_replay_<name> runs the target once over its seed corpus
# as the test fuzz_<name>.

set(ZELVORA_FUZZ_SOURCES
  ${CMAKE_SOURCE_DIR}/quillon/errors.cpp
  ${CMAKE_SOURCE_DIR}/quillon/strict_json.cpp
  ${CMAKE_SOURCE_DIR}/quillon/json_fast_reader.cpp
  ${CMAKE_SOURCE_DIR}/quillon/engine_lines.cpp
  ${CMAKE_SOURCE_DIR}/quillon/crypto.cpp
  ${CMAKE_SOURCE_DIR}/quillon/update_manifest.cpp
  ${CMAKE_SOURCE_DIR}/quillon/usage_accounting_rules.cpp
  ${CMAKE_SOURCE_DIR}/quillon/service_connections/mail_transport_headers.cpp
  ${CMAKE_SOURCE_DIR}/quillon/service_connections/mail_transport.cpp
  ${CMAKE_SOURCE_DIR}/quillon/service_connections/mail_transport_imap.cpp
  ${CMAKE_SOURCE_DIR}/platform/socket_queue.cpp
  ${CMAKE_SOURCE_DIR}/quillon/relay_client.cpp
  ${CMAKE_SOURCE_DIR}/quillon/http_exchange.cpp
  ${CMAKE_SOURCE_DIR}/quillon/http_upload_wire.cpp
  ${CMAKE_SOURCE_DIR}/quillon/loopback_exchange.cpp
  ${CMAKE_SOURCE_DIR}/quillon/progress.cpp
  ${CMAKE_SOURCE_DIR}/quillon/async.cpp
  ${CMAKE_SOURCE_DIR}/quillon/atomic_file.cpp
  ${CMAKE_SOURCE_DIR}/quillon/damaged_copies.cpp
  ${CMAKE_SOURCE_DIR}/quillon/toolkit_errors.cpp
  ${CMAKE_SOURCE_DIR}/quillon/clock.cpp
  ${CMAKE_SOURCE_DIR}/quillon/service_connections/tool_endpoint.cpp
  ${CMAKE_SOURCE_DIR}/quillon/service_connections/oauth_redirect.cpp
  ${CMAKE_SOURCE_DIR}/quillon/service_connections/oauth_token.cpp
  ${CMAKE_SOURCE_DIR}/quillon/service_connections/api_http.cpp
  ${CMAKE_SOURCE_DIR}/quillon/service_connections/api_replies.cpp
  ${CMAKE_SOURCE_DIR}/quillon/service_connections/api_payloads.cpp
  ${CMAKE_SOURCE_DIR}/quillon/service_connections/agent_request.cpp
  ${CMAKE_SOURCE_DIR}/quillon/service_connections/calendar_details.cpp
  ${CMAKE_SOURCE_DIR}/quillon/canonical_json.cpp
  ${CMAKE_SOURCE_DIR}/quillon/go_json.cpp
  ${CMAKE_SOURCE_DIR}/quillon/service_connections/service_tls.cpp
  ${CMAKE_SOURCE_DIR}/quillon/memory_store_page.cpp
  ${CMAKE_SOURCE_DIR}/quillon/owner_reply.cpp
  ${CMAKE_SOURCE_DIR}/quillon/bridge_message.cpp
  ${CMAKE_SOURCE_DIR}/quillon/marlevet_client.cpp
  ${CMAKE_SOURCE_DIR}/quillon/messaging_client.cpp
  ${CMAKE_SOURCE_DIR}/quillon/plain_path.cpp
  ${CMAKE_SOURCE_DIR}/quillon/compact_json.cpp
  ${CMAKE_SOURCE_DIR}/security/wake/amt.cpp
  ${CMAKE_SOURCE_DIR}/security/cmd/brisolt/request.cpp)

function(zelvora_fuzz_dirs out)
  file(GLOB dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*)
  set(found)
  foreach(dir ${dirs})
    get_filename_component(name ${dir} NAME)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/${name}_fuzz.cpp)
      list(APPEND found ${dir})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(zelvora_add_fuzzers)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZELVORA_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  set(sanitizers -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1)
  add_library(zelvora_fuzz_core STATIC ${ZELVORA_FUZZ_SOURCES})
  target_include_directories(zelvora_fuzz_core PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/quillon
    ${CMAKE_SOURCE_DIR}/security)
  target_link_libraries(zelvora_fuzz_core PUBLIC Qt6::Core Qt6::Network QCoro6::Core nlohmann_json::nlohmann_json
    simdjson::simdjson OpenSSL::Crypto)
  target_compile_options(zelvora_fuzz_core PRIVATE -Wall -Wextra -fsanitize=fuzzer-no-link ${sanitizers})
  # clang 14 cannot assemble coroutines checked for undefined behaviour;
  # these files hold some and are checked by the address sanitizer only.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/quillon/relay_client.cpp ${CMAKE_SOURCE_DIR}/quillon/http_exchange.cpp
    ${CMAKE_SOURCE_DIR}/quillon/loopback_exchange.cpp ${CMAKE_SOURCE_DIR}/quillon/clock.cpp
    ${CMAKE_SOURCE_DIR}/quillon/progress.cpp ${CMAKE_SOURCE_DIR}/quillon/async.cpp
    ${CMAKE_SOURCE_DIR}/quillon/atomic_file.cpp ${CMAKE_SOURCE_DIR}/quillon/damaged_copies.cpp
    ${CMAKE_SOURCE_DIR}/quillon/service_connections/tool_endpoint.cpp
    ${CMAKE_SOURCE_DIR}/quillon/service_connections/api_http.cpp
    ${CMAKE_SOURCE_DIR}/quillon/service_connections/mail_transport.cpp
    ${CMAKE_SOURCE_DIR}/quillon/service_connections/mail_transport_imap.cpp
    ${CMAKE_SOURCE_DIR}/quillon/marlevet_client.cpp ${CMAKE_SOURCE_DIR}/quillon/messaging_client.cpp
    ${CMAKE_SOURCE_DIR}/tests/fuzz/mail_session/mail_session_fuzz.cpp PROPERTIES COMPILE_OPTIONS -fno-sanitize=undefined)
  zelvora_fuzz_dirs(dirs)
  foreach(dir ${dirs})
    get_filename_component(name ${dir} NAME)
    add_executable(fuzz_${name} ${dir}/${name}_fuzz.cpp)
    target_link_libraries(fuzz_${name} PRIVATE zelvora_fuzz_core)
    target_compile_options(fuzz_${name} PRIVATE -Wall -Wextra -fsanitize=fuzzer ${sanitizers})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer ${sanitizers})
  endforeach()
endfunction()

function(zelvora_add_fuzz_replays)
  zelvora_fuzz_dirs(dirs)
  foreach(dir ${dirs})
    get_filename_component(name ${dir} NAME)
    add_executable(fuzz_replay_${name} ${dir}/${name}_fuzz.cpp ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    # The AMT program's own code is not part of the app.
    target_link_libraries(fuzz_replay_${name} PRIVATE quillon_core brisolt_core)
    zelvora_test_compile_options(fuzz_replay_${name})
    zelvora_reuse_pch(fuzz_replay_${name} zelvora_peer_pch)
    add_test(NAME fuzz_${name} COMMAND fuzz_replay_${name} ${dir}/corpus)
  endforeach()
endfunction()
