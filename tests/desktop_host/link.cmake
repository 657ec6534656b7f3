# A small app library the tests start the real program with; each test lays
# it out as data/app.so beside a copy of zelvora_network.
if(NOT TARGET host_test_app)
  add_library(host_test_app SHARED ${dir}/app/host_test_app.cpp)
  target_link_libraries(host_test_app PRIVATE quillon_core Qt6::Widgets)
  set_target_properties(host_test_app PROPERTIES PREFIX "" OUTPUT_NAME app
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/host_test_app)
  target_link_options(host_test_app PRIVATE -Wl,--exclude-libs,ALL)
endif()
add_dependencies(test_${name} host_test_app)
