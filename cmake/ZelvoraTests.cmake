# One stand-in program per folder of tests/peers, one Qt Test executable per
# folder of tests (the folder's sources share one main that runs every class).

# The stand-ins and the fuzz corpus replays are test code too, compiled as the
# tests are (unoptimised) with a precompiled set of their own.
function(zelvora_add_peers)
  zelvora_add_pch_builder(zelvora_peer_pch quillon_core)
  zelvora_test_compile_options(zelvora_peer_pch)
  file(GLOB peer_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/peers/*)
  foreach(dir ${peer_dirs})
    if(NOT IS_DIRECTORY ${dir})
      continue()
    endif()
    get_filename_component(name ${dir} NAME)
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
    if(NOT sources)
      continue()
    endif()
    if(EXISTS ${dir}/library.cmake)
      # A stand-in for an outside library: the folder says how it is built.
      include(${dir}/library.cmake)
      set_property(GLOBAL APPEND PROPERTY ZELVORA_PEER_TARGETS peer_${name})
      continue()
    endif()
    add_executable(peer_${name} ${sources})
    target_link_libraries(peer_${name} PRIVATE quillon_core)
    zelvora_test_compile_options(peer_${name})
    zelvora_reuse_pch(peer_${name} zelvora_peer_pch)
    zelvora_skip_moc_pch(peer_${name})
    set_target_properties(peer_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZELVORA_PEERS_DIR})
    if(EXISTS ${dir}/link.cmake)
      include(${dir}/link.cmake)
    endif()
    set_property(GLOBAL APPEND PROPERTY ZELVORA_PEER_TARGETS peer_${name})
  endforeach()
endfunction()

# The app stays optimised as it ships; the tests' own code runs little and
# compiles markedly faster unoptimised.
function(zelvora_test_compile_options target)
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# A program's moc file is empty when its classes are all in its sources (they
# include their own .moc); loading the precompiled headers for it cost more
# than the rest of its work.
function(zelvora_skip_moc_pch target)
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp
    TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# The test programs of the screens: they link the screens' library and run
# under a QApplication. Every other folder tests the logic: it links the logic
# alone and runs under a QCoreApplication, so a screen test missing here fails
# to compile.
function(zelvora_add_tests)
  set(ZELVORA_WIDGET_TESTS account_controls advanced_proposals advanced_services appearance_theme
    assistant_settings automation_settings browser_client browser_page coach_app conversation_history course
    course_pages desktop_host desktop_platform desktop_updates device_pairing device_setup engine_real
    home_cards home_widgets identity_card memory_pages messaging_settings native_chat network_page
    phone_controls recovery recovery_card remote_wake resource_screens service_pages shared_conversation startup
    usage voice_input voice_message vscode_history)
  add_library(zelvora_test_support STATIC ${CMAKE_SOURCE_DIR}/tests/support/test_support.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/relay_stand_in.cpp ${CMAKE_SOURCE_DIR}/tests/support/service_stand_ins.cpp)
  target_include_directories(zelvora_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
  # Qt's test module would put this build's absolute folders into every test
  # file's command line, so no other clone could reuse the test objects from
  # the compiler cache; QFINDTESTDATA, their only reader, is not used here.
  set_property(TARGET Qt6::Test PROPERTY INTERFACE_COMPILE_DEFINITIONS QT_TESTLIB_LIB)
  target_link_libraries(zelvora_test_support PUBLIC quillon_core Qt6::Test)
  # Only this file knows the folders; tests ask it (peerPath, buildPath ...).
  target_compile_definitions(zelvora_test_support PRIVATE
    ZELVORA_PEERS_DIR="${ZELVORA_PEERS_DIR}"
    ZELVORA_BIN_DIR="${ZELVORA_BIN_DIR}"
    ZELVORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    ZELVORA_BUILD_DIR="${CMAKE_BINARY_DIR}")
  zelvora_add_pch_builder(zelvora_test_pch "zelvora_test_support;desktop_host_channels")
  target_precompile_headers(zelvora_test_pch PRIVATE ${ZELVORA_PCH_TEST_HEADERS})
  zelvora_test_compile_options(zelvora_test_pch)
  zelvora_add_pch_builder(zelvora_test_ui_pch "zelvora_test_support;quillon_ui;desktop_host_core" UI)
  target_precompile_headers(zelvora_test_ui_pch PRIVATE ${ZELVORA_PCH_TEST_HEADERS})
  zelvora_test_compile_options(zelvora_test_ui_pch)
  get_property(peers GLOBAL PROPERTY ZELVORA_PEER_TARGETS)

  file(GLOB test_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*)
  foreach(dir ${test_dirs})
    get_filename_component(name ${dir} NAME)
    # tests/fuzz holds fuzz targets, built by ZelvoraFuzz.cmake.
    if(NOT IS_DIRECTORY ${dir} OR name STREQUAL "peers" OR name STREQUAL "support" OR name STREQUAL "fuzz")
      continue()
    endif()
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
    if(NOT sources)
      continue()
    endif()
    if(name IN_LIST ZELVORA_WIDGET_TESTS)
      set(main ${CMAKE_SOURCE_DIR}/tests/support/test_main.cpp)
      set(libraries zelvora_test_support quillon_ui desktop_host_core)
      set(pch zelvora_test_ui_pch)
    else()
      set(main ${CMAKE_SOURCE_DIR}/tests/support/test_main_core.cpp)
      set(libraries zelvora_test_support desktop_host_channels)
      set(pch zelvora_test_pch)
    endif()
    add_executable(test_${name} ${sources} ${main})
    target_link_libraries(test_${name} PRIVATE ${libraries})
    zelvora_test_compile_options(test_${name})
    zelvora_reuse_pch(test_${name} ${pch})
    zelvora_skip_moc_pch(test_${name})
    if(EXISTS ${dir}/link.cmake)
      include(${dir}/link.cmake)
    endif()
    if(ZELVORA_UNITY_BUILD)
      zelvora_join_sources(test_${name} test_${name} ${sources} ${main})
    endif()
    # Tests that start the programs must find them built.
    add_dependencies(test_${name} zelvora_network app ${peers})
    add_test(NAME ${name} COMMAND test_${name})
    set(environment "QT_QPA_PLATFORM=offscreen;QT_FORCE_STDERR_LOGGING=1")
    if(ZELVORA_SANITIZE)
      # An undefined-behaviour report fails the test, as a leak does.
      list(APPEND environment "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
      list(APPEND environment "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp")
      # The kept leak's objects are named by frames deep in their stacks,
      # which the fast unwinder does not reach through Qt.
      list(APPEND environment "ASAN_OPTIONS=fast_unwind_on_malloc=0")
      # Instrumented code runs several times slower: the longest functions
      # (a 50,000-object traversal) outlast Qt Test's five minutes.
      list(APPEND environment "QTEST_FUNCTION_TIMEOUT=900000")
      set(limit 2700)
    else()
      set(limit 900)
    endif()
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}" TIMEOUT ${limit})
  endforeach()
endfunction()
