# Shared compile settings and helpers for every target of the project.

add_library(qv_warnings INTERFACE)
target_compile_options(qv_warnings INTERFACE -Wall -Wextra)

if(QV_SANITIZE)
  # -O1 with line tables: the usual sanitizer set-up, readable stack traces,
  # and far quicker to compile than -O2 with full debug information.
  add_compile_options(-O1 -g1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# GPU tests run on Mesa's software rasteriser, whatever else is installed.
file(GLOB QV_LVP_ICDS /usr/share/vulkan/icd.d/lvp_icd*.json)
set(QV_GPU_TEST_ENV "")
if(QV_LVP_ICDS)
  list(GET QV_LVP_ICDS 0 QV_LVP_ICD_FILE)
  set(QV_GPU_TEST_ENV "VK_DRIVER_FILES=${QV_LVP_ICD_FILE}")
endif()

# qv_library(name SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A static library with its public headers under include/.
function(qv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE qv_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# qv_tests(name SOURCES ... [DEPS ...] [LABEL l] [ENVIRONMENT VAR=value] [PROPERTIES ...] [BOTH_BACKENDS])
# One GoogleTest executable whose cases CTest discovers when the tests run.
# Discovery flattens property values, so every property takes one value.
# BOTH_BACKENDS: the GPU tests run twice, on Vulkan under their own names and
# on OpenGL ES as "gl.<name>" (QV_GPU_BACKEND=gl for the fixtures to read).
function(qv_tests name)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "BOTH_BACKENDS" "LABEL;ENVIRONMENT" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qv_warnings GTest::gtest GTest::gtest_main ${ARG_DEPS})
  # A test's own code runs once per case: -O1 compiles GoogleTest's expanded
  # assertions markedly quicker than -O2. The code under test keeps its flags.
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:-O1>)
  set(props)
  if(ARG_LABEL)
    list(APPEND props LABELS ${ARG_LABEL})
  endif()
  if(ARG_ENVIRONMENT)
    list(APPEND props ENVIRONMENT ${ARG_ENVIRONMENT})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props} ${ARG_PROPERTIES})
  if(ARG_BOTH_BACKENDS)
    set(gl_props ENVIRONMENT QV_GPU_BACKEND=gl)
    if(ARG_LABEL)
      list(APPEND gl_props LABELS ${ARG_LABEL})
    endif()
    gtest_discover_tests(${name}
      TEST_PREFIX "gl."
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${gl_props} ${ARG_PROPERTIES})
  endif()
endfunction()

# qv_benchmark(name SOURCES ... [DEPS ...])
function(qv_benchmark name)
  if(NOT QV_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qv_warnings benchmark::benchmark ${ARG_DEPS})
endfunction()
