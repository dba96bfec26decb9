# qv_wasm_plugin(<output.wasm> SOURCES <c files...> [INCLUDES <dirs...>] [EXPORTS <names...>]
#                [DEPENDS <files...>])
# Compiles C sources into a WebAssembly plugin with clang and wasm-ld: no C
# library, the given functions exported ("init" and "update" by default),
# memory exported as "memory". DEPENDS names further inputs, such as headers
# the build generates (the INCLUDES are searched for headers when configuring).
find_program(QV_WASM_CLANG NAMES clang clang-14)
find_program(QV_WASM_LD NAMES wasm-ld wasm-ld-14)
if(NOT QV_WASM_CLANG OR NOT QV_WASM_LD)
  message(FATAL_ERROR "Building the WebAssembly plugins needs clang and wasm-ld (Debian packages clang and lld); run scripts/setup-deps.sh")
endif()
get_filename_component(QV_WASM_LD_DIR ${QV_WASM_LD} DIRECTORY)

function(qv_wasm_plugin output)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES;EXPORTS;DEPENDS" ${ARGN})
  if(NOT ARG_EXPORTS)
    set(ARG_EXPORTS init update)
  endif()
  set(export_flags)
  foreach(name ${ARG_EXPORTS})
    list(APPEND export_flags -Wl,--export=${name})
  endforeach()
  set(include_flags)
  set(headers)
  foreach(dir ${ARG_INCLUDES})
    list(APPEND include_flags -I${dir})
    file(GLOB dir_headers ${dir}/*.h)
    list(APPEND headers ${dir_headers})
  endforeach()
  get_filename_component(out_dir ${output} DIRECTORY)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${QV_WASM_CLANG} --target=wasm32 -nostdlib -O2 -fno-builtin -mbulk-memory
            -B${QV_WASM_LD_DIR} ${include_flags}
            -Wl,--no-entry ${export_flags}
            -o ${output} ${ARG_SOURCES}
    DEPENDS ${ARG_SOURCES} ${headers} ${ARG_DEPENDS}
    COMMENT "WebAssembly plugin ${output}"
    VERBATIM)
endfunction()
