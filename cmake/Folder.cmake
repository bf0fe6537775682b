# tarvix_folder_library(<target> [LINK <libs...>])
# Builds every .cpp/.c of the calling folder (not of its sub-folders) into one static library.
# The folder's parent is on the include path, so headers are included as "platform/Movie.h".
function(tarvix_folder_library target)
  cmake_parse_arguments(ARG "" "" "LINK;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${ex}")
  endforeach()
  if(sources)
    set(scope PUBLIC)
    add_library(${target} STATIC ${sources})
  else()
    set(scope INTERFACE)
    add_library(${target} INTERFACE)
  endif()
  target_include_directories(${target} ${scope} "${CMAKE_SOURCE_DIR}")
  target_compile_definitions(${target} ${scope} TARVIX_RESOURCES_DIR="${CMAKE_SOURCE_DIR}/resources")
  target_link_libraries(${target} ${scope} ${ARG_LINK})
endfunction()

# tarvix_test_suite(<name> [OWN_MAIN] LINK <libs...>): one GoogleTest executable from
# tests/<folder>/*.cpp; with OWN_MAIN one of those files has the main function instead of
# GoogleTest's.
function(tarvix_test_suite name)
  cmake_parse_arguments(ARG "OWN_MAIN" "" "LINK" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} tarvix_testsupport GTest::gtest GTest::gmock)
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen;OPENBLAS_NUM_THREADS=1;TARVIX_FIXTURES=${CMAKE_BINARY_DIR}/fixtures")
endfunction()
