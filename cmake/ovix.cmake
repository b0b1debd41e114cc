set(OVIX_INSTANCE_SHARDS 4 CACHE STRING "Compilations each SHARDED instantiation file is split into")

# The folder where tests that write MCAP files leave them for the independent check
# (tests/support/mcap_check).
set(OVIX_MCAP_CHECK_DIR ${CMAKE_BINARY_DIR}/mcap_check_files)

# ovix_library(<layer> [WRITES_MCAP] [UNITY] [UNITY_BATCH <n>] [DEPS <targets>...] [TEST_DEPS <targets>...]
#              [SHARDED <files>...] [TEST_PROPERTIES <name> <value>...])
#
# Builds lib/<layer> into the static library ovix_<layer> from every .cpp below the folder
# except *_test.cpp, and the tests beside the code (*_test.cpp) into ovix_<layer>_tests.
# Includes are rooted at lib/ and src/.
#
# SHARDED files (relative to the layer) instantiate templates for the whole type list; each is
# compiled OVIX_INSTANCE_SHARDS times with OVIX_SHARD set (core/schema/shard.hpp), so one
# heavy file becomes several that build in parallel, with reduced debug information (-g1) in
# RelWithDebInfo builds. TEST_SHARDED does the same for tests that
# run over the whole type list (each shard tests its own types, under its own test names).
# TEST_PROPERTIES are further CTest properties of every discovered test (FIXTURES_REQUIRED ...).
# UNITY: the library's files are compiled in groups of one folder (ovix_unity_sources), as the
# tests always are. UNITY_BATCH: the layer's groups (library and tests) hold up to <n> files
# instead of OVIX_UNITY_BATCH, where its files are known to compile together in larger groups.
# WRITES_MCAP: the layer's tests leave the MCAP files they write for the independent check,
# which runs after them (tests/lanes).
function(ovix_library layer)
  cmake_parse_arguments(ARG "WRITES_MCAP;UNITY" "UNITY_BATCH" "DEPS;TEST_DEPS;SHARDED;TEST_SHARDED;TEST_PROPERTIES"
                        ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(sources ${all_sources})
  set(tests ${all_sources})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  ovix_shard_files(sources ${dir} ${ARG_SHARDED})
  ovix_shard_files(tests ${dir} ${ARG_TEST_SHARDED})

  set(target ovix_${layer})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/lib)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    if(ARG_UNITY_BATCH)
      set_property(TARGET ${target} PROPERTY OVIX_UNITY_BATCH ${ARG_UNITY_BATCH})
    endif()
    if(ARG_UNITY)
      # Grouped once the layer's CMakeLists.txt has set any properties of single files.
      cmake_language(EVAL CODE "cmake_language(DEFER CALL ovix_unity_sources [[${target}]] CODE)")
    endif()
  else()
    # Header-only so far.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/lib)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  if(OVIX_BUILD_TESTS AND tests)
    add_executable(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    if(ARG_UNITY_BATCH)
      set_property(TARGET ${target}_tests PROPERTY OVIX_UNITY_BATCH ${ARG_UNITY_BATCH})
    endif()
    ovix_test_build_settings(${target}_tests)
    target_include_directories(${target}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    set_target_properties(${target}_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                          ${CMAKE_BINARY_DIR}/tests)
    set(mcap_properties "")
    if(ARG_WRITES_MCAP)
      # The check folder reaches the tests through tests/support/mcap (a compile definition).
      set(mcap_properties FIXTURES_REQUIRED mcap_check_dir)
    endif()
    ovix_discover_tests(${target}_tests ${ARG_TEST_PROPERTIES} ${mcap_properties})
  endif()
endfunction()

# ovix_test_build_settings(<target>): build settings of a test program. In RelWithDebInfo
# builds its own files carry line tables only (-g1, as the default preset gives every file):
# enough for a test's backtrace and for stepping through it. They are optimised with -O1, which
# costs a quarter less compile time than -O2; the libraries and programs the tests link keep -O2.
function(ovix_test_build_settings target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo>:-g1;-O1>")
  # Grouped once the folder's CMakeLists.txt has set any properties of single test files.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL ovix_unity_sources [[${target}]] TESTS)")
endfunction()

set(OVIX_UNITY_BATCH 8 CACHE STRING
    "Files of one folder compiled together as one translation unit (1: each alone)")

# Files that are compiled alone rather than with the other files of their folder: they declare
# a helper under the same name as another file of the folder (each in its own anonymous
# namespace), or a name that a header included after them also declares. Paths relative to the
# source tree.
set(OVIX_UNITY_ALONE
    tests/support/zenoh_namespace.cpp  # sets the environment at start in the programs that link it
    tests/e2e/cli_telemetry_test.cpp   # its helpers' names (text, queue_of) are common ones
)

# ovix_unity_sources(<target> TESTS|CODE): the target's test files (TESTS: *_test.cpp) or its
# other files (CODE) are compiled in groups: up to OVIX_UNITY_BATCH files (or the target's own
# OVIX_UNITY_BATCH property) of one folder (in name order) become one translation unit that
# includes them, so the headers they share (asio, fmt,
# GoogleTest, the layer's own) are parsed and their inline code compiled once per group instead
# of once per file. Most of a file's compile time is spent on those headers. Each file keeps its
# own anonymous namespace, so two files of a folder must not give two helpers one name (or list
# one file in OVIX_UNITY_ALONE). A file with compile settings of its own, and a generated one,
# is compiled alone. The groups include their files through the include roots lib/, src/ or
# tests/, so their text is the same in every checkout and the compiler cache shares them.
function(ovix_unity_sources target kind)
  if(OVIX_UNITY_BATCH LESS 2)
    return()
  endif()
  get_target_property(batch ${target} OVIX_UNITY_BATCH)
  if(NOT batch)
    set(batch ${OVIX_UNITY_BATCH})
  endif()
  get_target_property(sources ${target} SOURCES)
  set(kept "")
  set(folders "")
  foreach(source ${sources})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
               OUTPUT_VARIABLE file)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${file})
    set(root "")
    foreach(candidate lib src tests)
      if(rel MATCHES "^${candidate}/")
        set(root ${candidate})
      endif()
    endforeach()
    set(own_settings "")
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES OBJECT_DEPENDS
                     GENERATED)
      get_source_file_property(value ${file} ${property})
      if(value)
        set(own_settings ${property})
      endif()
    endforeach()
    set(wanted FALSE)
    if(file MATCHES "\\.cpp$")
      if(file MATCHES "_test\\.cpp$")
        if(kind STREQUAL "TESTS")
          set(wanted TRUE)
        endif()
      elseif(kind STREQUAL "CODE")
        set(wanted TRUE)
      endif()
    endif()
    if(NOT root OR NOT wanted OR rel IN_LIST OVIX_UNITY_ALONE OR own_settings)
      list(APPEND kept ${source})
      continue()
    endif()
    get_filename_component(folder ${rel} DIRECTORY)
    string(MAKE_C_IDENTIFIER ${folder} key)
    if(NOT key IN_LIST folders)
      list(APPEND folders ${key})
      set(files_${key} "")
      set(root_${key} ${root})
    endif()
    string(REGEX REPLACE "^${root}/" "" included ${rel})
    list(APPEND files_${key} ${included})
  endforeach()
  foreach(key ${folders})
    list(SORT files_${key})
    list(LENGTH files_${key} count)
    math(EXPR last "${count} - 1")
    set(group 0)
    foreach(first RANGE 0 ${last} ${batch})
      list(SUBLIST files_${key} ${first} ${batch} members)
      list(LENGTH members size)
      if(size EQUAL 1)
        # Nothing to share: the file is compiled as it is.
        list(TRANSFORM members PREPEND ${PROJECT_SOURCE_DIR}/${root_${key}}/)
        list(APPEND kept ${members})
        continue()
      endif()
      set(content "")
      foreach(member ${members})
        string(APPEND content "#include \"${member}\"\n")
      endforeach()
      set(out ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}/${key}_${group}.cpp)
      file(CONFIGURE OUTPUT ${out} CONTENT "${content}")
      # GCC warns when code of a file other than the main one uses a type of an anonymous
      # namespace (a coroutine frame holding a lambda): meant for headers that several
      # translation units include, which these included files are not.
      set_source_files_properties(${out} PROPERTIES COMPILE_OPTIONS
                                  "$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>")
      list(APPEND kept ${out})
      math(EXPR group "${group} + 1")
    endforeach()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

# ovix_shard_files(<list> <dir> <files>...): replaces each file (relative to <dir>) in <list>
# by OVIX_INSTANCE_SHARDS generated sources that include it with OVIX_SHARD set.
function(ovix_shard_files list dir)
  set(result ${${list}})
  math(EXPR last "${OVIX_INSTANCE_SHARDS} - 1")
  foreach(file ${ARGN})
    list(REMOVE_ITEM result ${dir}/${file})
    string(REGEX REPLACE "\\.cpp$" "" stem ${file})
    foreach(shard RANGE ${last})
      set(out ${CMAKE_CURRENT_BINARY_DIR}/shards/${stem}_${shard}.cpp)
      # Included through the lib/ include root, so the generated text is the same in every
      # checkout and the compiler cache shares it between them.
      file(RELATIVE_PATH included ${PROJECT_SOURCE_DIR}/lib ${dir}/${file})
      file(CONFIGURE OUTPUT ${out} CONTENT
           "#define OVIX_SHARD ${shard}\n#define OVIX_SHARDS ${OVIX_INSTANCE_SHARDS}\n#include \"${included}\"\n")
      # Instantiations over the whole type list: line tables are enough to debug them, and the
      # full debug information of their templates costs most of the build's compile time.
      set_source_files_properties(${out} PROPERTIES
                                  COMPILE_OPTIONS "$<$<CONFIG:RelWithDebInfo>:-g1>")
      list(APPEND result ${out})
    endforeach()
  endforeach()
  set(${list} ${result} PARENT_SCOPE)
endfunction()

# ovix_generated_sources(<target> <sources>...): adds sources that a custom command of the
# current folder writes to <target>, through an object library of their own
# (<target>_generated) whose objects are archived with <target>'s. A custom command waits for
# every library of the target it belongs to (it might run one), and every compile of that target
# waits for the command: on <target> itself it would hold all of <target>'s compiles until the
# layers below are built, which leaves the build's jobs idle at each such layer. The object
# library links nothing, so the command runs as the build starts. The sources are compiled with
# <target>'s own include folders.
function(ovix_generated_sources target)
  set(objects ${target}_generated)
  add_library(${objects} OBJECT ${ARGN})
  target_include_directories(${objects} PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
  target_link_libraries(${target} PRIVATE ${objects})
endfunction()

# ovix_single_file_targets(<suffix> <libs>...): every <name><suffix>.cpp in the current folder
# becomes the executable <name>, linked with the given libraries.
function(ovix_single_file_targets suffix)
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*${suffix}.cpp)
  set(result "")
  foreach(file ${files})
    get_filename_component(name ${file} NAME_WE)
    add_executable(${name} ${file})
    target_link_libraries(${name} PRIVATE ${ARGN})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/lib ${PROJECT_SOURCE_DIR}/tests)
    list(APPEND result ${name})
  endforeach()
  set(OVIX_SINGLE_FILE_TARGETS ${result} PARENT_SCOPE)
endfunction()

# Every ovix_* library target that exists, bottom layer last (for linking tools and benches).
function(ovix_existing_libraries out)
  set(result "")
  foreach(layer recording doctor sdk viz mcap tactile_calibrator korvel client hand core zenoh platform base)
    if(TARGET ovix_${layer})
      list(APPEND result ovix_${layer})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# ovix_discover_tests(<target> [<property> <value>]...): registers every test of a GoogleTest
# program with CTest, labelled with the program's name (`ctest -L` runs one program's tests).
# Each runs (and is listed) through `env` with the variables every test process gets: no
# telemetry upload (no analytics key, and a loopback ingestion host should a test set one),
# no update check. (A list in the ENVIRONMENT property would be split by
# gtest_discover_tests, so they travel on the command line instead.)
function(ovix_discover_tests target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR
                        "/usr/bin/env;-u;OVIX_ANALYTICS_KEY;OVIX_ANALYTICS_HOST=http://127.0.0.1:9;OVIX_TELEMETRY_NO_UPLOAD=1;OVIX_NO_UPDATE_CHECK=1")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${target} ${ARGN})
endfunction()
