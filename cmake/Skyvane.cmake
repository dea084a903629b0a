# Helpers shared by every folder's CMakeLists.txt.

# A listed folder without a CMakeLists.txt is an error: a typo must not drop a library.
function(skv_add_subdirs)
  foreach(dir IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "listed folder ${dir} has no CMakeLists.txt")
    endif()
    add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
  endforeach()
endfunction()

# skv_test(NAME SOURCES ... LIBS ... [LABELS label])
# One GoogleTest executable; each test case is a CTest test, run headless.
function(skv_test name)
  if(NOT SKV_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    SKV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" SKV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  include(GoogleTest)
  # One value per property: the discovery script splits every list, so two variables in one
  # ENVIRONMENT value would turn the rest of the properties (the labels) into garbage.
  set(properties ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
                 ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=set:detect_leaks=1")
  if(T_LABELS)
    list(GET T_LABELS 0 label) # one label per executable, for the same reason
    list(APPEND properties LABELS ${label})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${properties})
endfunction()

# skv_fuzz(NAME SOURCES ... LIBS ... CORPUS dir)
# With SKV_FUZZ a libFuzzer binary; otherwise a replay binary that runs each corpus
# file once through the same entry point, registered as a test.
function(skv_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(SKV_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    if(NOT SKV_TESTS)
      return()
    endif()
    add_executable(${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    add_test(NAME ${name}.replay COMMAND ${name} ${F_CORPUS})
    set_tests_properties(${name}.replay PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endif()
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# skv_library(NAME [DEPS ...])
# The folder's library: every .cpp of the folder (not its subfolders), linking only the
# libraries of lower layers given in DEPS.
function(skv_library name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(srcs)
    add_library(${name} STATIC ${srcs} ${hdrs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

# skv_test_folder(NAME LIBS ...): one test executable from every .cpp of the folder.
function(skv_test_folder name)
  cmake_parse_arguments(T "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    skv_test(${name} SOURCES ${srcs} LIBS ${T_LIBS} LABELS ${T_LABELS})
  endif()
endfunction()
