# qmr_package(NAME SOURCES ... DEPS ...): one static library per package, namespace qmr::NAME,
# headers included as "NAME/header.h" from src/.
function(qmr_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qmr_${name} STATIC ${P_SOURCES})
  target_include_directories(qmr_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qmr_${name} PUBLIC ${P_DEPS})
endfunction()

# qmr_test(NAME LABEL SOURCES ... DEPS ...): a GoogleTest binary registered with CTest.
function(qmr_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QMR_BUILD_DIR=${PROJECT_BINARY_DIR};QMR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# qmr_add_subdirectories(): add every folder below the current one that has a CMakeLists.txt,
# so tests, benchmarks and programs join the build by presence.
function(qmr_add_subdirectories)
  file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(dir IN LISTS dirs)
    if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
