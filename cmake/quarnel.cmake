# Every library exposes one include root of its own, so a target can include a library's
# headers only when it links that library. The root is a folder in the build tree that holds
# a link to the library's source folder under the name the includes spell: "quarnel-core" for
# src/quarnel-core, "desk/src" for apps/desk/src (a source folder's path below its top folder).
#
# quarnel_include_root(target dir [FILES files...]): with FILES, the root links only those
# files of dir, for a library that shares its folder with another.
function(quarnel_include_root target dir)
  cmake_parse_arguments(Q "" "" "FILES" ${ARGN})
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${dir}")
  string(FIND "${rel}" "/" slash)
  math(EXPR after "${slash} + 1")
  string(SUBSTRING "${rel}" ${after} -1 spelling)
  set(root "${PROJECT_BINARY_DIR}/include-roots/${target}")
  if(Q_FILES)
    foreach(f IN LISTS Q_FILES)
      get_filename_component(parent "${root}/${spelling}/${f}" DIRECTORY)
      file(MAKE_DIRECTORY "${parent}")
      file(CREATE_LINK "${dir}/${f}" "${root}/${spelling}/${f}" SYMBOLIC)
    endforeach()
  else()
    get_filename_component(parent "${root}/${spelling}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${dir}" "${root}/${spelling}" SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${root}")
  else()
    target_include_directories(${target} PUBLIC "${root}")
  endif()
endfunction()

# quarnel_library(name DIR dir [DEPS ...] [EXCLUDE files...]): a static library from every
# .cpp under dir that is not a test or excluded, with dir as its include root; its *_test.cpp
# files become one GoogleTest binary "<name>_tests".
function(quarnel_library name)
  cmake_parse_arguments(Q "" "DIR" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${Q_DIR}/*.cpp")
  foreach(x IN LISTS Q_EXCLUDE)
    list(REMOVE_ITEM all "${Q_DIR}/${x}")
  endforeach()
  set(srcs "")
  set(tests "")
  foreach(f IN LISTS all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests "${f}")
    else()
      list(APPEND srcs "${f}")
    endif()
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${Q_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${Q_DEPS})
  endif()
  quarnel_include_root(${name} "${Q_DIR}")
  if(tests)
    quarnel_test(${name}_tests SOURCES ${tests} DEPS ${name} ${Q_TEST_DEPS})
  endif()
endfunction()

include(GoogleTest)

# quarnel_test(name SOURCES ... DEPS ...): one GoogleTest binary whose every case is a CTest
# test of its own, named "<name>.<Suite>.<Case>", so `ctest -j` spreads the cases of one binary
# over the cores. The cases are listed when ctest starts rather than after each link, which
# keeps the build from running every test binary it links.
function(quarnel_test name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  target_link_libraries(${name} PRIVATE ${Q_DEPS} quarnel_test_main GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE QUARNEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             QUARNEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    EXTRA_ARGS --gtest_brief=1
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600
      ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${PROJECT_SOURCE_DIR}/tests/bin")
endfunction()

# quarnel_add_subfolders(): adds every folder beside the calling CMakeLists.txt that has a
# CMakeLists.txt of its own, so a new tool, benchmark or suite needs no line here.
macro(quarnel_add_subfolders)
  file(GLOB _quarnel_subfolders LIST_DIRECTORIES true CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*")
  foreach(_quarnel_subfolder IN LISTS _quarnel_subfolders)
    if(IS_DIRECTORY "${_quarnel_subfolder}" AND EXISTS "${_quarnel_subfolder}/CMakeLists.txt")
      add_subdirectory("${_quarnel_subfolder}")
    endif()
  endforeach()
endmacro()
