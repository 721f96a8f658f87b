# Shared build settings and helpers of zelk.

find_program(ZELK_CCACHE ccache)
if(ZELK_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros ${ZELK_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(Protobuf REQUIRED)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(OPENSSL REQUIRED IMPORTED_TARGET openssl)
find_program(ZELK_PROTOC protoc REQUIRED)
find_program(ZELK_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

include(GoogleTest)
enable_testing()

if(ZELK_SANITIZE)
  string(REPLACE "," ";" _zelk_san_list "${ZELK_SANITIZE}")
  set(_zelk_san_flags -fsanitize=${ZELK_SANITIZE} -fno-omit-frame-pointer)
  if("undefined" IN_LIST _zelk_san_list)
    list(APPEND _zelk_san_flags -fno-sanitize-recover=undefined)
  endif()
  add_compile_options(${_zelk_san_flags})
  add_link_options(-fsanitize=${ZELK_SANITIZE})
endif()

# The allocator the programs and benchmarks link (zelk_program, zelk_bench): jemalloc spends
# about half of glibc's time on the metric path's many small allocations and gives memory back
# after a burst (bench/README.md, section allocator). Tests keep glibc's, and so does every target
# of a sanitizer build: the sanitizers replace malloc themselves.
set(ZELK_MALLOC_USED ${ZELK_MALLOC})
if(ZELK_SANITIZE AND NOT ZELK_MALLOC STREQUAL "system")
  message(STATUS "ZELK_MALLOC=${ZELK_MALLOC} not used: the sanitizers bring their own allocator")
  set(ZELK_MALLOC_USED system)
endif()
add_library(zelk_malloc INTERFACE)
if(ZELK_MALLOC_USED STREQUAL "jemalloc")
  pkg_check_modules(JEMALLOC QUIET IMPORTED_TARGET jemalloc)
  if(NOT JEMALLOC_FOUND)
    message(FATAL_ERROR "ZELK_MALLOC=jemalloc needs jemalloc's library and pkg-config file "
                        "(Debian: libjemalloc-dev, see scripts/install-deps.sh); "
                        "-DZELK_MALLOC=system builds with glibc's allocator instead")
  endif()
  target_link_libraries(zelk_malloc INTERFACE PkgConfig::JEMALLOC)
elseif(NOT ZELK_MALLOC_USED STREQUAL "system")
  message(FATAL_ERROR "ZELK_MALLOC must be jemalloc or system, not \"${ZELK_MALLOC}\"")
endif()
message(STATUS "Programs and benchmarks allocate with: ${ZELK_MALLOC_USED}")

# Warnings apply to our own targets only; generated code uses zelk_generated_options.
set(ZELK_WARNINGS -Wall -Wextra -Wpedantic)
if(ZELK_WERROR)
  list(APPEND ZELK_WARNINGS -Werror)
endif()

# Header-only libraries and common flags every target of ours uses.
add_library(zelk_options INTERFACE)
target_compile_options(zelk_options INTERFACE ${ZELK_WARNINGS})
target_include_directories(zelk_options INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src
                                                     ${CMAKE_SOURCE_DIR})
target_link_libraries(zelk_options INTERFACE Threads::Threads fmt::fmt)

# Boost.Asio/Beast users link this interface target.
add_library(zelk_boost_asio INTERFACE)
target_compile_definitions(zelk_boost_asio INTERFACE BOOST_BEAST_USE_STD_STRING_VIEW
                                                      BOOST_ASIO_NO_DEPRECATED)

# zelk_library(<name> SOURCES ... [DEPS ...]) defines a folder's library target.
function(zelk_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC zelk_options ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# zelk_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT s] [TSAN] [PROGRAMS DEF=program ...])
# builds a GoogleTest program and registers its cases with ctest. Each PROGRAMS entry names a
# program the tests run: DEF becomes a definition holding its path, and the test builds after it. Labels default to "unit". TSAN marks a suite of
# concurrent code that does not go through gRPC (which is not built for ThreadSanitizer): it joins
# the target zelk_tsan_tests, which the test script builds and runs under ThreadSanitizer, where
# its label is "tsan".
function(zelk_test name)
  if(NOT ZELK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "TSAN" "TIMEOUT" "SOURCES;DEPS;LABELS;PROGRAMS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  # The test discovery passes properties as one flat list, so a test carries a single label: in a
  # ThreadSanitizer build the TSAN suites are labelled "tsan" instead of their own label.
  if(A_TSAN AND ZELK_SANITIZE MATCHES "thread")
    set(A_LABELS tsan)
  endif()
  if(A_TSAN)
    if(NOT TARGET zelk_tsan_tests)
      add_custom_target(zelk_tsan_tests)
    endif()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE zelk_options ${A_DEPS} GTest::gmock GTest::gtest_main)
  if(A_TSAN)
    add_dependencies(zelk_tsan_tests ${name})
  endif()
  foreach(entry ${A_PROGRAMS})
    string(REPLACE "=" ";" pair ${entry})
    list(GET pair 0 def)
    list(GET pair 1 program)
    target_compile_definitions(${name} PRIVATE ${def}="$<TARGET_FILE:${program}>")
    add_dependencies(${name} ${program})
  endforeach()
  gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
endfunction()

# zelk_program(<name> SOURCES ... [DEPS ...]) builds one of the project's programs.
function(zelk_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE zelk_malloc zelk_options ${A_DEPS})
endfunction()

# zelk_bench(<name> SOURCES ... [DEPS ...]) builds a Google Benchmark program (not run by ctest).
function(zelk_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE zelk_malloc zelk_options ${A_DEPS} benchmark::benchmark)
endfunction()

# zelk_proto(<target> PROTOS ... [GRPC] [IMPORT_ROOT dir] [DEPS ...]) generates C++ from .proto
# files beside the caller and compiles it without our warnings. IMPORT_ROOT (default: src/) is the
# folder the files' registered names are relative to: "plugin_v1.proto" is registered by that bare
# name when IMPORT_ROOT is its own folder, "grpc/common/common.proto" with the default. Generated
# headers are included by their path below src/ (e.g. "grpc/common/common.pb.h").
function(zelk_proto target)
  cmake_parse_arguments(A "GRPC" "IMPORT_ROOT" "PROTOS;DEPS" ${ARGN})
  if(NOT A_IMPORT_ROOT)
    set(A_IMPORT_ROOT ${CMAKE_SOURCE_DIR}/src)
  endif()
  get_filename_component(root ${A_IMPORT_ROOT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(RELATIVE_PATH root_rel ${CMAKE_SOURCE_DIR}/src ${root})
  set(out ${CMAKE_BINARY_DIR}/src/${root_rel})
  set(srcs)
  foreach(p ${A_PROTOS})
    get_filename_component(abs ${p} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${root} ${abs})
    get_filename_component(rel_dir ${rel} DIRECTORY)
    get_filename_component(stem ${p} NAME_WE)
    set(base ${out}/${rel_dir})
    set(gen ${base}/${stem}.pb.cc ${base}/${stem}.pb.h)
    set(args --cpp_out=${out})
    if(A_GRPC)
      list(APPEND gen ${base}/${stem}.grpc.pb.cc ${base}/${stem}.grpc.pb.h)
      list(APPEND args --grpc_out=${out} --plugin=protoc-gen-grpc=${ZELK_GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${gen}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
      COMMAND ${ZELK_PROTOC} -I${root} -I${CMAKE_SOURCE_DIR}/src ${args} ${abs}
      DEPENDS ${abs} ${ZELK_PROTOC}
      COMMENT "protoc ${rel}")
    foreach(g ${gen})
      if(g MATCHES "\\.cc$")
        list(APPEND srcs ${g})
      endif()
    endforeach()
  endforeach()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/src ${out})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${A_DEPS})
  if(A_GRPC)
    target_link_libraries(${target} PUBLIC PkgConfig::GRPCPP)
  endif()
endfunction()

# zelk_add_rooms() adds every folder below the current one that has a CMakeLists.txt. Each folder
# is one room defining its own targets, so no folder has to list its neighbours.
function(zelk_add_rooms)
  file(GLOB_RECURSE rooms CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT rooms)
  foreach(room ${rooms})
    get_filename_component(dir ${room} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
